/*
 * Builds RTP payloads and packets by hand and plays an RTSP camera from a single background
 * thread. That thread accepts one connection at a time, cuts requests out of the byte stream, gets
 * their answer text from a pure decision step and, once a PLAY is accepted, publishes the socket
 * so that frames can be written to it, by the script or by a test's own thread. One mutex guards
 * the published socket, the recorded requests and the connection count. Waiting tests sleep on a
 * condition variable that the thread signals after it records a request or starts playing.
 */
#include "testing/camera_falsa.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <sstream>

namespace zarvelo::teste {

using namespace std::chrono_literals;

std::vector<uint8_t> pacoteRtp(uint8_t tipo, uint16_t seq, uint32_t tempo, bool marcador,
                               std::span<const uint8_t> carga) {
  // 0x80 is version 2 with no padding, extension or CSRC. The marker shares its byte with the
  // 7-bit type, so type 96 gives 0x60, or 0xE0 with the marker. Numbers go out big-endian, and the
  // last four bytes are a fixed SSRC, so packets built here all belong to one source.
  std::vector<uint8_t> p = {0x80,
                            static_cast<uint8_t>((marcador ? 0x80 : 0) | (tipo & 0x7F)),
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            uint8_t(tempo >> 24),
                            uint8_t(tempo >> 16),
                            uint8_t(tempo >> 8),
                            uint8_t(tempo),
                            0x12,
                            0x34,
                            0x56,
                            0x78};
  p.insert(p.end(), carga.begin(), carga.end());
  return p;
}

namespace {

std::vector<std::vector<uint8_t>> fatiar(std::span<const uint8_t> resto, size_t maximo,
                                         const std::vector<uint8_t>& cabeca, size_t posFu, uint8_t tipo) {
  std::vector<std::vector<uint8_t>> r;
  // Room left for data once the header and the one FU byte are counted: 60,000 with a one-byte
  // header leaves 59,998. The floor of 1 keeps the loop advancing when `maximo` is tiny, at the
  // price of pieces longer than `maximo`.
  size_t cabe = maximo > cabeca.size() + 1 ? maximo - cabeca.size() - 1 : 1;
  for (size_t i = 0; i < resto.size(); i += cabe) {
    std::vector<uint8_t> p = cabeca;
    uint8_t fu = tipo;
    // 0x80 marks the first piece and 0x40 the last; the receiver rebuilds the unit between the
    // two. An empty `resto` never enters the loop and gives no pieces.
    if (i == 0) fu |= 0x80;
    if (i + cabe >= resto.size()) fu |= 0x40;
    p.insert(p.begin() + posFu, fu);
    size_t n = std::min(cabe, resto.size() - i);
    p.insert(p.end(), resto.begin() + i, resto.begin() + i + n);
    r.push_back(std::move(p));
  }
  return r;
}

// Each unit follows its length in two big-endian bytes, so a unit of 300 bytes is preceded by 01
// 2C. A unit must stay below 65,536 bytes for its length to fit.
std::vector<uint8_t> agregar(std::vector<uint8_t> cabeca, const std::vector<std::vector<uint8_t>>& nals) {
  for (const auto& n : nals) {
    cabeca.push_back(uint8_t(n.size() >> 8));
    cabeca.push_back(uint8_t(n.size()));
    cabeca.insert(cabeca.end(), n.begin(), n.end());
  }
  return cabeca;
}

std::string md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Digest hashes the hex text of other hashes, so the case matters: lower-case digits, high half
  // first.
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < n; ++i) {
    r += hex[d[i] >> 4];
    r += hex[d[i] & 15];
  }
  return r;
}

std::string base64(const std::string& s) {
  // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
  // also writes a NUL after them, which lands on the string's own terminator.
  std::string r(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  r.resize(n);
  return r;
}

// key="value" pairs of an Authorization value (only what the check reads).
std::map<std::string, std::string> parametros(const std::string& v) {
  std::map<std::string, std::string> r;
  // Starts at the space after the scheme's name. A quoted value runs to its closing quote, so it
  // may hold commas; a bare one ends at the next comma. A quote left open takes the rest of the
  // text and ends the loop.
  size_t i = v.find(' ');
  while (i != std::string::npos && i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t ig = v.find('=', i);
    if (ig == std::string::npos) break;
    std::string k = v.substr(i, ig - i);
    size_t ini = ig + 1, fim;
    if (ini < v.size() && v[ini] == '"') {
      fim = v.find('"', ini + 1);
      r[k] = v.substr(ini + 1, fim - ini - 1);
      i = fim == std::string::npos ? fim : fim + 1;
    } else {
      fim = v.find(',', ini);
      r[k] = v.substr(ini, fim == std::string::npos ? std::string::npos : fim - ini);
      i = fim;
    }
  }
  return r;
}

const char* motivo(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 453:
      return "Not Enough Bandwidth";
    case 454:
      return "Session Not Found";
    case 461:
      return "Unsupported Transport";
    case 503:
      return "Service Unavailable";
    default:
      return "Erro";
  }
}

}  // namespace

// The unit's first byte is split in two: its upper three bits stay in the indicator with type 28,
// and its own type moves to the FU byte. A unit starting with 0x65 gives indicator 0x7C, and FU
// bytes 0x85 on the first of several pieces and 0x45 on the last. `nal` must not be empty.
std::vector<std::vector<uint8_t>> fuA(std::span<const uint8_t> nal, size_t maximo) {
  return fatiar(nal.subspan(1), maximo, {static_cast<uint8_t>((nal[0] & 0xE0) | 28)}, 1, nal[0] & 0x1F);
}
std::vector<uint8_t> stapA(const std::vector<std::vector<uint8_t>>& nals) { return agregar({24}, nals); }
std::vector<uint8_t> apH265(const std::vector<std::vector<uint8_t>>& nals) { return agregar({48 << 1, 1}, nals); }
// H.265 has a two-byte header, so the FU byte goes third. Mask 0x81 keeps the bits around the
// type, which becomes 49: 26 01 turns into 62 01, with type 19 in the FU byte. `nal` needs at
// least two bytes.
std::vector<std::vector<uint8_t>> fuH265(std::span<const uint8_t> nal, size_t maximo) {
  uint8_t tipo = (nal[0] >> 1) & 0x3F;
  return fatiar(nal.subspan(2), maximo, {static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1]}, 2, tipo);
}

// A one-byte unit costs three bytes with its length, so 21,000 make 63,001 with the header, still
// within the 16-bit length of an interleaved frame.
std::vector<uint8_t> enxurradaStapA(size_t n) { return stapA(std::vector<std::vector<uint8_t>>(n, {0x41})); }
std::vector<uint8_t> enxurradaApH265(size_t n) { return apH265(std::vector<std::vector<uint8_t>>(n, {0x02})); }

bool CameraFalsa::mandarUnidade(uint16_t& seq, uint32_t tempo, std::span<const uint8_t> nal) {
  // Leaves room for the 12-byte RTP header under the 65,535 bytes an interleaved frame can state.
  // A unit of 120,000 bytes goes as payloads of 60,000, 60,000 and 5, all with the same time.
  constexpr size_t pedaco = 60000;
  if (nal.size() <= pedaco) return mandar(0, pacoteRtp(96, seq++, tempo, true, nal));
  const auto pedacos = fuA(nal, pedaco);
  for (size_t i = 0; i < pedacos.size(); ++i)
    if (!mandar(0, pacoteRtp(96, seq++, tempo, i + 1 == pedacos.size(), pedacos[i]))) return false;
  return true;
}

CameraFalsa::CameraFalsa(const std::string& endereco, Roteiro r) : endereco_(endereco), r_(std::move(r)) {
  // Port 0 lets the system pick a free one. If listening fails, no thread starts and porta() stays
  // 0.
  auto o = ouvirTcp(endereco_, 0);
  if (!o) return;
  ouvinte_ = std::move(*o);
  porta_ = ouvinte_.porta();
  fio_ = std::jthread([this](std::stop_token st) { servir(st); });
}

CameraFalsa::~CameraFalsa() {
  // The stop comes before the wake-up, so the thread leaves its loop instead of accepting another
  // connection.
  fio_.request_stop();
  derrubar();
  if (fio_.joinable()) fio_.join();
}

std::string CameraFalsa::url(const std::string& credenciais, const std::string& caminho) const {
  return "rtsp://" + (credenciais.empty() ? "" : credenciais + "@") + endereco_ + ":" + std::to_string(porta_) +
         caminho;
}

void CameraFalsa::servir(std::stop_token st) {
  while (!st.stop_requested()) {
    // The short deadline is only there to look at the stop request again.
    auto s = ouvinte_.aceitar(Prazo::em(100ms, st));
    if (!s) continue;
    {
      std::lock_guard g(m_);
      ++conexoes_;
    }
    atender(*s, st);
    {
      std::lock_guard g(m_);
      // Cleared under the lock before the socket closes, so mandar() and derrubar() can't reach a
      // socket that is gone.
      atual_ = nullptr;
    }
    s->fechar();
    cv_.notify_all();
  }
}

void CameraFalsa::atender(Soquete& s, std::stop_token st) {
  std::string buf;
  for (;;) {
    size_t fim = buf.find("\r\n\r\n");
    if (fim == std::string::npos) {
      char pedaco[4096];
      auto n = s.lerAlgum(pedaco, sizeof pedaco, Prazo::em(100ms, st));
      // Looked at after each read, hence the delay of up to about 100 ms. The exchange spends the
      // request on one connection; made while none is open, it waits for the next.
      if (resetar_.exchange(false)) {
        // Closed with a zero linger: the peer gets an RST, not an end of stream.
        linger l{1, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      if (!n) {
        // A deadline that merely ran out means a quiet client, and the connection stays open.
        if (st.stop_requested() || s.acordado() || n.error().tipo != TipoDeErro::prazo) return;
        continue;
      }
      if (*n == 0) return;
      buf.append(pedaco, *n);
      continue;
    }
    PedidoVisto p;
    std::istringstream linhas(buf.substr(0, fim));
    // Bytes past the blank line stay in the buffer, so requests sent together are answered in turn
    // without another read.
    buf.erase(0, fim + 4);
    std::getline(linhas, p.linha);
    if (!p.linha.empty() && p.linha.back() == '\r') p.linha.pop_back();
    std::istringstream pl(p.linha);
    pl >> p.metodo >> p.uri;
    for (std::string l; std::getline(linhas, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      size_t dp = l.find(':');
      if (dp == std::string::npos) continue;
      std::string k = l.substr(0, dp);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = l.find_first_not_of(' ', dp + 1);
      p.cabecalhos[k] = v == std::string::npos ? "" : l.substr(v);
    }
    bool tocou = false;
    std::string resposta = responder(p, tocou);
    {
      std::lock_guard g(m_);
      // Recorded before the answer is written, so a client that has its answer will find the
      // request in pedidos().
      pedidos_.push_back(p);
    }
    cv_.notify_all();
    if (!s.escrever(resposta, Prazo::em(2s))) return;
    // The socket is published only after the PLAY answer is out, so no frame can precede it. The
    // lock is released before mandar(), which takes it again. esperarTocando() may return while
    // the scripted frames are still going out.
    if (tocou) {
      {
        std::lock_guard g(m_);
        atual_ = &s;
      }
      cv_.notify_all();
      for (const auto& [canal, bytes] : r_.depoisDoPlay)
        if (!mandar(canal, bytes)) return;
      if (r_.fecharDepois) return;
    }
  }
}

bool CameraFalsa::autorizado(const PedidoVisto& p) {
  if (r_.usuario.empty()) return true;
  auto i = p.cabecalhos.find("authorization");
  if (i == p.cabecalhos.end()) return false;
  if (r_.basico) return i->second == "Basic " + base64(r_.usuario + ":" + r_.senha);
  if (i->second.rfind("Digest ", 0) != 0) return false;
  auto a = parametros(i->second);
  // The form of Digest without qop: MD5(ha1:nonce:ha2). The realm and nonce here must equal those
  // in the 401 that responder() sends.
  std::string ha1 = md5(r_.usuario + ":falsa:" + r_.senha), ha2 = md5(p.metodo + ":" + a["uri"]);
  return a["username"] == r_.usuario && a["uri"] == p.uri && a["response"] == md5(ha1 + ":abc123:" + ha2);
}

std::string CameraFalsa::responder(const PedidoVisto& p, bool& tocou) {
  std::string cseq = p.cabecalhos.count("cseq") ? p.cabecalhos.at("cseq") : "0";
  auto linha = [&](int status) {
    return "RTSP/1.0 " + std::to_string(status) + " " + motivo(status) + "\r\nCSeq: " + cseq + "\r\n";
  };
  // The password comes before the scripted statuses, so a method set to 404 still gets 401 until
  // the client logs in.
  if (!autorizado(p)) {
    return linha(401) +
           (r_.basico ? "WWW-Authenticate: Basic realm=\"falsa\"\r\n"
                      : "WWW-Authenticate: Digest realm=\"falsa\", nonce=\"abc123\"\r\n") +
           "\r\n";
  }
  if (auto i = r_.respostas.find(p.metodo); i != r_.respostas.end() && i->second != 200)
    return linha(i->second) + (r_.destino.empty() ? "" : "Location: " + r_.destino + "\r\n") + "\r\n";
  std::string sessao = "Session: falsa123;timeout=" + std::to_string(r_.expira) + "\r\n";
  if (p.metodo == "OPTIONS")
    return linha(200) + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n\r\n";
  if (p.metodo == "DESCRIBE")
    return linha(200) + "Content-Type: application/sdp\r\nContent-Base: " + url("", "/stream1/") +
           "\r\nContent-Length: " + std::to_string(r_.sdp.size()) + "\r\n\r\n" + r_.sdp;
  if (p.metodo == "SETUP") {
    std::string t =
        r_.transporte.empty() ? (p.cabecalhos.count("transport") ? p.cabecalhos.at("transport") : "") : r_.transporte;
    return linha(200) + "Transport: " + t + "\r\n" + sessao + "\r\n";
  }
  // Reached only by an accepted PLAY; one refused above leaves the connection without frames.
  if (p.metodo == "PLAY") tocou = true;
  return linha(200) + sessao + "\r\n";
}

bool CameraFalsa::mandar(int canal, std::span<const uint8_t> bytes) {
  std::string q = {'$', static_cast<char>(canal), static_cast<char>(bytes.size() >> 8),
                   static_cast<char>(bytes.size() & 0xFF)};
  q.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Held through the write, so the socket can't be withdrawn midway and frames from two threads
  // don't mix. Other users of the lock may wait up to the 2 s deadline.
  std::lock_guard g(m_);
  return atual_ && atual_->escrever(q, Prazo::em(2s)).has_value();
}

void CameraFalsa::resetar() { resetar_ = true; }

void CameraFalsa::derrubar() {
  std::lock_guard g(m_);
  // Only wakes the thread, which then closes the socket itself. A connection that hasn't reached
  // PLAY is not touched.
  if (atual_) atual_->acordar();
}

std::vector<PedidoVisto> CameraFalsa::pedidos() {
  std::lock_guard g(m_);
  return pedidos_;
}

int CameraFalsa::conexoes() {
  std::lock_guard g(m_);
  return conexoes_;
}

bool CameraFalsa::esperarPedidos(const std::string& metodo, int n, std::chrono::milliseconds limite) {
  std::unique_lock lk(m_);
  // Counts from the camera's start, not from this call: to wait for a second SETUP, pass 2.
  return cv_.wait_for(lk, limite, [&] {
    int k = 0;
    for (const auto& p : pedidos_) k += p.metodo == metodo;
    return k >= n;
  });
}

bool CameraFalsa::esperarTocando(std::chrono::milliseconds limite) {
  std::unique_lock lk(m_);
  // Looks at the present state, so a connection that played and has already ended doesn't count.
  return cv_.wait_for(lk, limite, [&] { return atual_ != nullptr; });
}

}  // namespace zarvelo::teste
