// The peer connection on GStreamer's webrtcbin with libnice. One pipeline per
// connection: appsrc → payloader → webrtcbin for the camera's tracks, and
// webrtcbin → appsink for a received voice. Nothing is decoded or encoded.
//
// GStreamer's bus messages are drained on a main-context thread of our own,
// never the window's GTK loop; webrtcbin and libnice run their own threads.

#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "zarvelo/cameras/oferta_gst.h"
#include "zarvelo/cameras/rtc.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {
namespace {

// gst_init and the thread that drains every pipeline's bus.
class MotorGst {
 public:
  static MotorGst& um() {
    static MotorGst m;
    return m;
  }
  GMainContext* contexto() const { return ctx_; }

 private:
  MotorGst() {
    gst_init(nullptr, nullptr);
    ctx_ = g_main_context_new();
    laco_ = g_main_loop_new(ctx_, FALSE);
    fio_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(laco_);
      g_main_context_pop_thread_default(ctx_);
    });
    fio_.detach();  // lives as long as the process
  }
  GMainContext* ctx_ = nullptr;
  GMainLoop* laco_ = nullptr;
  std::thread fio_;
};

std::string textoDe(GError* e, std::string_view padrao) {
  std::string t = e && e->message ? e->message : std::string(padrao);
  if (e) g_error_free(e);
  return t;
}

// Waits for a webrtcbin promise; its reply, or the stack's error.
Resultado<const GstStructure*> esperarPromessa(GstPromise* p, std::string_view oQue) {
  const auto r = gst_promise_wait(p);
  if (r != GST_PROMISE_RESULT_REPLIED) return falha(std::string(oQue) + ": sem resposta da pilha WebRTC");
  const GstStructure* s = gst_promise_get_reply(p);
  if (s && gst_structure_has_field(s, "error")) {
    GError* e = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &e, nullptr);
    return falha(std::string(oQue) + ": " + textoDe(e, "erro da pilha WebRTC"));
  }
  return s;
}

EstadoRtc doGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return EstadoRtc::nova;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return EstadoRtc::conectando;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return EstadoRtc::conectada;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return EstadoRtc::desconectada;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return EstadoRtc::falhou;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return EstadoRtc::fechada;
  }
  return EstadoRtc::nova;
}

// webrtcbin wants "stun://host:port"; people write "stun:host:port".
std::string stunDoGst(const std::string& url) {
  if (url.starts_with("stun://")) return url;
  if (url.starts_with("stun:")) return "stun://" + url.substr(5);
  return "stun://" + url;
}

// Talk registers no RTCP feedback, but the stack answers whatever feedback the
// offer named (transport-cc above all): the answer must not promise it.
void semRetornoDeRtcp(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    for (guint k = gst_sdp_media_attributes_len(m); k-- > 0;) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, k);
      if (a->key && std::strcmp(a->key, "rtcp-fb") == 0) gst_sdp_media_remove_attribute(m, k);
    }
  }
}

class ConexaoGst;

// A received voice: the RTP packets of one webrtcbin source pad, through an appsink.
class FaixaGst : public FaixaDeVoz {
 public:
  FaixaGst(GstElement* sink, std::shared_ptr<std::atomic<bool>> fechada) : sink_(sink), fechada_(std::move(fechada)) {
    gst_object_ref(sink_);
  }
  ~FaixaGst() override { gst_object_unref(sink_); }
  std::optional<std::vector<uint8_t>> lerRtp() override {
    for (;;) {
      if (fechada_->load()) return std::nullopt;
      GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 200 * GST_MSECOND);
      if (!s) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return std::nullopt;
        continue;
      }
      std::vector<uint8_t> r;
      if (GstBuffer* b = gst_sample_get_buffer(s)) {
        GstMapInfo mi;
        if (gst_buffer_map(b, &mi, GST_MAP_READ)) {
          r.assign(mi.data, mi.data + mi.size);
          gst_buffer_unmap(b, &mi);
        }
      }
      gst_sample_unref(s);
      if (!r.empty()) return r;
    }
  }

 private:
  GstElement* sink_;
  std::shared_ptr<std::atomic<bool>> fechada_;
};

class ConexaoGst : public ConexaoRtc {
 public:
  ConexaoGst(UsoDaApi uso, GstElement* pipeline, GstElement* webrtc)
      : uso_(uso), pipeline_(pipeline), webrtc_(webrtc), fechada_(std::make_shared<std::atomic<bool>>(false)) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Bus messages are only drained: a failure shows in the connection's state.
    watch_ = gst_bus_create_watch(bus);
    g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&ConexaoGst::drenar)),
                          nullptr, nullptr);
    g_source_attach(watch_, MotorGst::um().contexto());
    gst_object_unref(bus);
    sinais_.push_back(
        g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&ConexaoGst::mudouEstado), this));
    sinais_.push_back(
        g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&ConexaoGst::mudouColeta), this));
    sinais_.push_back(g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&ConexaoGst::novoPad), this));
  }

  ~ConexaoGst() override {
    fechar();
    for (auto id : sinais_) g_signal_handler_disconnect(webrtc_, id);
    for (auto& [d, id] : dtls_) {
      g_signal_handler_disconnect(d, id);
      gst_object_unref(d);
    }
    g_source_destroy(watch_);
    g_source_unref(watch_);
    gst_object_unref(pipeline_);
    if (oferta_) gst_sdp_message_free(oferta_);
    if (resposta_) gst_webrtc_session_description_free(resposta_);
  }

  void aoMudarDeEstado(std::function<void(EstadoRtc)> f) override {
    Trava g(mu_);
    aoMudar_ = std::move(f);
  }
  void aoReceberVoz(std::function<void(std::unique_ptr<FaixaDeVoz>)> f) override {
    Trava g(mu_);
    aoVoz_ = std::move(f);
  }

  Feito definirOferta(const std::string& sdp) override {
    if (sdp.empty()) return falha("a oferta SDP veio vazia");
    GstSDPMessage* msg = lerOferta(sdp);
    if (!msg) return falha("a oferta SDP não pôde ser lida");
    GstSDPMessage* copia = nullptr;
    gst_sdp_message_copy(msg, &copia);
    GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
    auto r = esperarPromessa(p, "set-remote-description");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
    if (!r) {
      gst_sdp_message_free(copia);
      return falha(r.error());
    }
    oferta_ = copia;
    return {};
  }

  Feito adicionarVideo() override {
    if (!oferta_) return falha("sem oferta");
    auto f = procurarNaOferta(oferta_, "video", notaH264);
    if (f.mline < 0 || f.pt < 0) return falha("o navegador não ofereceu vídeo em H.264 (packetization-mode=1)");
    // The camera's stream as the answer names it: nothing here reads the
    // bitstream, and the browser decodes what the camera sends.
    const std::string caps =
        "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1";
    const std::string rtp =
        "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" + std::to_string(f.pt) +
        ",packetization-mode=(string)1,profile-level-id=(string)42e01f";
    auto r = ramo(f.mline, caps, "rtph264pay", f.pt, rtp, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY);
    if (!r) return falha(r.error());
    Trava g(mu_);
    video_ = *r;
    return {};
  }

  Feito adicionarAudio(const std::string& codec, int taxa) override {
    if (!oferta_) return falha("sem oferta");
    const bool alaw = codec != "PCMU";
    auto f = procurarNaOferta(oferta_, "audio", [&](const Rtpmap& x) {
      return mesmoNome(x.nome, alaw ? "PCMA" : "PCMU") && x.taxa == taxa ? 1 : 0;
    });
    if (f.mline < 0 || f.pt < 0)
      return falha("o navegador não ofereceu áudio em " + std::string(alaw ? "PCMA" : "PCMU"));
    const std::string caps =
        std::string(alaw ? "audio/x-alaw" : "audio/x-mulaw") + ",rate=" + std::to_string(taxa) + ",channels=1";
    const std::string rtp = "application/x-rtp,media=audio,encoding-name=" + std::string(alaw ? "PCMA" : "PCMU") +
                            ",clock-rate=" + std::to_string(taxa) + ",payload=" + std::to_string(f.pt);
    auto r = ramo(f.mline, caps, alaw ? "rtppcmapay" : "rtppcmupay", f.pt, rtp,
                  GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY);
    if (!r) return falha(r.error());
    Trava g(mu_);
    audio_ = *r;
    return {};
  }

  Feito criarResposta() override {
    if (!oferta_) return falha("sem oferta");
    if (uso_ == UsoDaApi::fala) {
      // Talk takes PCMA at 8000 Hz with payload type 8 and nothing else.
      auto f = procurarNaOferta(oferta_, "audio", [](const Rtpmap& x) {
        return x.pt == 8 && mesmoNome(x.nome, "PCMA") && x.taxa == 8000 ? 1 : 0;
      });
      if (f.mline < 0 || f.pt != 8) return falha("a oferta não tem áudio PCMA/8000 no tipo 8");
    }
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    auto r = esperarPromessa(p, "create-answer");
    if (!r || !*r || !gst_structure_has_field(*r, "answer")) {
      gst_promise_unref(p);
      return falha(r ? Erro("create-answer: a pilha WebRTC não deu resposta") : r.error());
    }
    GstWebRTCSessionDescription* resposta = nullptr;
    gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &resposta, nullptr);
    gst_promise_unref(p);
    if (!resposta) return falha("create-answer: a pilha WebRTC não deu resposta");
    if (uso_ == UsoDaApi::fala) semRetornoDeRtcp(resposta->sdp);
    Trava g(mu_);
    if (resposta_) gst_webrtc_session_description_free(resposta_);
    resposta_ = resposta;
    return {};
  }

  Feito usarResposta() override {
    GstWebRTCSessionDescription* resposta;
    {
      Trava g(mu_);
      resposta = std::exchange(resposta_, nullptr);
    }
    if (!resposta) return falha("set-local-description: não há resposta criada");
    GstPromise* q = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", resposta, q);
    auto s = esperarPromessa(q, "set-local-description");
    gst_promise_unref(q);
    gst_webrtc_session_description_free(resposta);
    if (!s) return falha(s.error());
    vigiarDtls();
    contarPacotes();
    return {};
  }

  Resultado<std::string> descricaoLocal(std::chrono::milliseconds limite) override {
    {
      TravaMovel lk(mu_);
      cv_.wait_for(lk, limite, [&]() REQUIRES(mu_) { return coletaAcabou_ || fechada_->load(); });
    }
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc_, "local-description", &d, nullptr);
    if (!d) return falha("a pilha WebRTC não tem descrição local");
    gchar* t = gst_sdp_message_as_text(d->sdp);
    std::string r = t ? t : "";
    g_free(t);
    gst_webrtc_session_description_free(d);
    return r;
  }

  void mandarVideo(std::shared_ptr<const BytesDoQuadro> au, std::chrono::nanoseconds duracao) override {
    GstElement* src;
    {
      Trava g(mu_);
      src = video_.src;
    }
    if (src) empurrar(src, std::move(au), duracao, video_);
  }
  void mandarAudio(std::shared_ptr<const BytesDoQuadro> g711, std::chrono::nanoseconds duracao) override {
    GstElement* src;
    {
      Trava g(mu_);
      src = audio_.src;
    }
    if (src) empurrar(src, std::move(g711), duracao, audio_);
  }

  std::optional<Monotono::time_point> ultimoPacote() const override {
    const auto t = ultimo_->load();
    if (t == semPacote) return std::nullopt;
    return Monotono::time_point(Monotono::duration(t));
  }

  EstadoRtc estado() const override {
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    if (fechada_->load()) return EstadoRtc::fechada;
    return doGst(s);
  }

  void fechar() override {
    if (fechada_->exchange(true)) return;
    {
      Trava g(mu_);
      video_.src = audio_.src = nullptr;
    }
    cv_.notify_all();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

 private:
  struct Ramo {
    GstElement* src = nullptr;
    GstClockTime pts = GST_CLOCK_TIME_NONE;  // of the next sample
  };

  // appsrc → payloader → webrtcbin's sink_<mline>, linked now that the offer
  // made the transceiver of that media.
  Resultado<Ramo> ramo(int mline, const std::string& caps, const char* pagador, int pt, const std::string& rtpCaps,
                       GstWebRTCRTPTransceiverDirection direcao) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make(pagador, nullptr);
    if (!src || !pay) {
      if (src) gst_object_unref(src);
      if (pay) gst_object_unref(pay);
      return falha(std::string("o GStreamer não tem ") + (src ? pagador : "appsrc"));
    }
    GstCaps* c = gst_caps_from_string(caps.c_str());
    // Live, timed by us, and never a wait on the camera's thread: a full
    // queue drops the newest sample.
    g_object_set(src, "caps", c, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "max-bytes",
                 static_cast<guint64>(4 * 1024 * 1024), "block", FALSE, nullptr);
    gst_caps_unref(c);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type"))
      g_object_set(src, "leaky-type", 1 /* upstream: drop new buffers */, nullptr);
    g_object_set(pay, "pt", static_cast<guint>(pt), nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pay), "config-interval"))
      g_object_set(pay, "config-interval", 0, nullptr);  // the hub puts the parameter sets in front of key frames
    gst_bin_add_many(GST_BIN(pipeline_), src, pay, nullptr);
    if (!gst_element_link(src, pay)) return falha("o GStreamer não ligou o payloader");
    const std::string nome = "sink_" + std::to_string(mline);
    GstPad* sink = gst_element_request_pad_simple(webrtc_, nome.c_str());
    GstPad* saida = gst_element_get_static_pad(pay, "src");
    const bool ligou = sink && saida && gst_pad_link(saida, sink) == GST_PAD_LINK_OK;
    if (saida) gst_object_unref(saida);
    if (!ligou) {
      if (sink) gst_object_unref(sink);
      return falha("o GStreamer não ligou a faixa à conexão");
    }
    // Both tracks belong to one stream, "camera", in the browser.
    g_object_set(sink, "msid", "camera", nullptr);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_object_get(sink, "transceiver", &t, nullptr);
    gst_object_unref(sink);
    if (t) {
      GstCaps* pref = gst_caps_from_string(rtpCaps.c_str());
      g_object_set(t, "direction", direcao, "codec-preferences", pref, nullptr);
      gst_caps_unref(pref);
      gst_object_unref(t);
    }
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    return Ramo{src, GST_CLOCK_TIME_NONE};
  }

  // One sample, without copying its bytes.
  void empurrar(GstElement* src, std::shared_ptr<const BytesDoQuadro> bytes, std::chrono::nanoseconds duracao,
                Ramo& ramo) {
    if (!bytes || bytes->empty()) return;
    auto* dono = new std::shared_ptr<const BytesDoQuadro>(std::move(bytes));
    GstBuffer* b = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>((*dono)->data()), (*dono)->size(), 0, (*dono)->size(), dono,
        [](gpointer p) { delete static_cast<std::shared_ptr<const BytesDoQuadro>*>(p); });
    GstClockTime pts;
    {
      Trava g(mu_);
      if (!GST_CLOCK_TIME_IS_VALID(ramo.pts)) {
        // The first sample starts at the pipeline's running time now; the
        // others follow by the durations the camera gave.
        ramo.pts = 0;
        if (GstClock* relogio = gst_element_get_clock(pipeline_)) {
          const GstClockTime agora = gst_clock_get_time(relogio), base = gst_element_get_base_time(pipeline_);
          if (agora > base) ramo.pts = agora - base;
          gst_object_unref(relogio);
        }
      }
      pts = ramo.pts;
      ramo.pts += static_cast<GstClockTime>(duracao.count());
    }
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DTS(b) = pts;
    GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(duracao.count());
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }

  static gboolean drenar(GstBus*, GstMessage*, gpointer) { return TRUE; }

  // Every packet of the browser's that ICE passes on (DTLS, SRTP, SRTCP; its
  // own checks stay inside libnice) notes the time it came.
  void contarPacotes() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory* f = gst_element_get_factory(e);
      GstPad* pad =
          f && std::strcmp(GST_OBJECT_NAME(f), "nicesrc") == 0 ? gst_element_get_static_pad(e, "src") : nullptr;
      if (pad) {
        gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer u) {
              static_cast<std::shared_ptr<std::atomic<Monotono::rep>>*>(u)->get()->store(
                  monotono().time_since_epoch().count());
              return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<std::atomic<Monotono::rep>>(ultimo_),
            [](gpointer u) { delete static_cast<std::shared_ptr<std::atomic<Monotono::rep>>*>(u); });
        gst_object_unref(pad);
      }
      g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
  }

  // A browser that closes its side says so over DTLS (close_notify); the
  // stack does not count that in the connection's state, so it is told here
  // as the connection's close.
  void vigiarDtls() {
    GArray* ts = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceivers", &ts);
    if (!ts) return;
    Trava g(mu_);
    for (guint i = 0; i < ts->len; ++i) {
      auto* t = g_array_index(ts, GstWebRTCRTPTransceiver*, i);
      GstWebRTCRTPSender* envio = nullptr;
      GstWebRTCRTPReceiver* recepcao = nullptr;
      g_object_get(t, "sender", &envio, "receiver", &recepcao, nullptr);
      GstWebRTCDTLSTransport* dtls = nullptr;
      if (envio) g_object_get(envio, "transport", &dtls, nullptr);
      if (!dtls && recepcao) g_object_get(recepcao, "transport", &dtls, nullptr);
      if (envio) gst_object_unref(envio);
      if (recepcao) gst_object_unref(recepcao);
      if (!dtls) continue;
      bool visto = false;
      for (auto& [d, id] : dtls_) visto |= d == dtls;
      if (visto) {
        gst_object_unref(dtls);
        continue;
      }
      dtls_.emplace_back(dtls, g_signal_connect(dtls, "notify::state", G_CALLBACK(&ConexaoGst::mudouDtls), this));
    }
    g_array_unref(ts);
  }

  static void mudouDtls(GstWebRTCDTLSTransport* d, GParamSpec*, gpointer eu) {
    auto* c = static_cast<ConexaoGst*>(eu);
    GstWebRTCDTLSTransportState s;
    g_object_get(d, "state", &s, nullptr);
    if (s != GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED && s != GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) return;
    if (c->fechada_->load()) return;
    std::function<void(EstadoRtc)> f;
    {
      Trava g(c->mu_);
      f = c->aoMudar_;
    }
    if (f) f(s == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED ? EstadoRtc::fechada : EstadoRtc::falhou);
  }

  static void mudouEstado(GstElement* w, GParamSpec*, gpointer eu) {
    auto* c = static_cast<ConexaoGst*>(eu);
    GstWebRTCPeerConnectionState s;
    g_object_get(w, "connection-state", &s, nullptr);
    std::function<void(EstadoRtc)> f;
    {
      Trava g(c->mu_);
      f = c->aoMudar_;
    }
    if (f) f(doGst(s));
  }

  static void mudouColeta(GstElement* w, GParamSpec*, gpointer eu) {
    auto* c = static_cast<ConexaoGst*>(eu);
    GstWebRTCICEGatheringState s;
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      Trava g(c->mu_);
      c->coletaAcabou_ = true;
    }
    c->cv_.notify_all();
  }

  // A received track (talk): webrtcbin → queue → appsink, read by the voice.
  static void novoPad(GstElement*, GstPad* pad, gpointer eu) {
    auto* c = static_cast<ConexaoGst*>(eu);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || c->fechada_->load()) return;
    std::function<void(std::unique_ptr<FaixaDeVoz>)> f;
    {
      Trava g(c->mu_);
      f = c->aoVoz_;
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (!sink) return;
    // The voice's own queue decides what to drop; this one only bounds memory.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 400u, "drop", TRUE, "emit-signals", FALSE,
                 nullptr);
    gst_bin_add(GST_BIN(c->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* entrada = gst_element_get_static_pad(sink, "sink");
    const bool ligou = gst_pad_link(pad, entrada) == GST_PAD_LINK_OK;
    gst_object_unref(entrada);
    if (!ligou) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool audio = false;
    if (caps && gst_caps_get_size(caps) > 0) {
      const gchar* midia = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
      audio = midia && std::strcmp(midia, "audio") == 0;
    }
    if (caps) gst_caps_unref(caps);
    if (audio && f) f(std::make_unique<FaixaGst>(sink, c->fechada_));
  }

  const UsoDaApi uso_;
  GstElement* pipeline_;
  GstElement* webrtc_;
  GSource* watch_ = nullptr;
  std::vector<gulong> sinais_;
  std::vector<std::pair<GstWebRTCDTLSTransport*, gulong>> dtls_;
  GstSDPMessage* oferta_ = nullptr;
  GstWebRTCSessionDescription* resposta_ = nullptr;
  std::shared_ptr<std::atomic<bool>> fechada_;
  static constexpr Monotono::rep semPacote = std::numeric_limits<Monotono::rep>::min();
  std::shared_ptr<std::atomic<Monotono::rep>> ultimo_ = std::make_shared<std::atomic<Monotono::rep>>(semPacote);
  mutable Mutex mu_;
  std::condition_variable cv_;
  bool coletaAcabou_ GUARDED_BY(mu_) = false;
  std::function<void(EstadoRtc)> aoMudar_ GUARDED_BY(mu_);
  std::function<void(std::unique_ptr<FaixaDeVoz>)> aoVoz_ GUARDED_BY(mu_);
  Ramo video_, audio_;
};

class ApiGst : public ApiRtc {
 public:
  ApiGst(UsoDaApi uso, int min, int max) : uso_(uso), min_(min), max_(max) { MotorGst::um(); }

  Resultado<std::shared_ptr<ConexaoRtc>> novaConexao(const std::string& stun) override {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !w) {
      if (pipeline) gst_object_unref(pipeline);
      if (w) gst_object_unref(w);
      return falha("o GStreamer não tem o webrtcbin (gstreamer1.0-plugins-bad e gstreamer1.0-nice)");
    }
    g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!stun.empty()) g_object_set(w, "stun-server", stunDoGst(stun).c_str(), nullptr);
    GObject* ice = nullptr;
    g_object_get(w, "ice-agent", &ice, nullptr);
    if (ice) {
      // Every local UDP port within the range; no ICE over TCP.
      g_object_set(ice, "min-rtp-port", static_cast<guint>(min_), "max-rtp-port", static_cast<guint>(max_), "ice-tcp",
                   FALSE, nullptr);
      // Keep-alives that want an answer: a browser that vanished without a
      // word (a closed laptop, a lost network) shows as a failed connection.
      GObject* agente = nullptr;
      g_object_get(ice, "agent", &agente, nullptr);
      if (agente) {
        g_object_set(agente, "keepalive-conncheck", TRUE, nullptr);
        g_object_unref(agente);
      }
      g_object_unref(ice);
    }
    gst_bin_add(GST_BIN(pipeline), w);
    if (uso_ == UsoDaApi::fala) {
      // Talk's one codec, receive only: the offer's audio meets this transceiver.
      GstCaps* c = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8");
      GstWebRTCRTPTransceiver* t = nullptr;
      g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      gst_caps_unref(c);
      if (t) gst_object_unref(t);
    }
    auto c = std::make_shared<ConexaoGst>(uso_, pipeline, w);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return falha("o GStreamer não pôs a conexão WebRTC para rodar");
    return std::shared_ptr<ConexaoRtc>(std::move(c));
  }

 private:
  const UsoDaApi uso_;
  const int min_, max_;
};

}  // namespace

std::unique_ptr<ApiRtc> apiDaPlataforma(UsoDaApi uso, int portaMin, int portaMax) {
  return std::make_unique<ApiGst>(uso, portaMin, portaMax);
}

}  // namespace zarvelo
