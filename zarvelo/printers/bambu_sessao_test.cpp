#include "zarvelo/printers/bambu_sessao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/mosquitto.h"
#include "testing/tls_falso.h"
#include "testing/tomada.h"
#include "zarvelo/printers/bambu_mqtt.h"
#include "zarvelo/printers/pinos_da_bambu.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::Certificado;
using teste::ConexaoTlsFalsa;
using teste::ServidorTls;

const std::string serie = "01P00A000000001";
const std::string codigo = "12345678";

std::string bytesDoBroker(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}
std::string connack(int rc) { return bytesDoBroker({0x20, 0x02, 0x00, rc}); }
std::string relatorio(const Json& print, int tipo = 0x30) {
  std::string corpo = bytesDoBroker({0, 29}) + "device/" + serie + "/report";
  if (tipo & 0x06) corpo += bytesDoBroker({0x00, 0x07});
  corpo += Json{{"print", print}}.dump();
  std::string p(1, static_cast<char>(tipo));
  escreverComprimentoMqtt(p, corpo.size());
  return p + corpo;
}

// The test printer's one certificate, so its pinned key holds from broker to broker.
const Certificado& certificadoDaSerie() {
  static Certificado c(serie);
  return c;
}

// What a broker cannot be made to send: a TLS server whose every connection
// runs the test's script after reading the client's CONNECT. Every packet
// the client sends is kept, in order.
class BrokerRoteirizado {
 public:
  struct Vez {
    ConexaoTlsFalsa& con;
    LeitorMqtt& leitor;
    BrokerRoteirizado& broker;
    std::optional<PacoteMqtt> ler() {
      auto p = leitor.ler(Prazo());
      if (!p) return std::nullopt;
      broker.anotar(*p);
      return *p;
    }
    void drenar() {
      while (ler()) {
      }
    }
  };
  using Roteiro = std::function<void(Vez&)>;

  explicit BrokerRoteirizado(Roteiro r, const Certificado& cert = certificadoDaSerie())
      : roteiro_(std::move(r)), srv_(cert, [this](ConexaoTlsFalsa& c) {
          LeitorMqtt l(c);
          Vez v{c, l, *this};
          if (v.ler()) roteiro_(v);
        }) {}

  int porta() const { return srv_.porta(); }
  ServidorTls& servidor() { return srv_; }
  std::vector<PacoteMqtt> pacotes() {
    std::lock_guard g(m_);
    return pacotes_;
  }
  void anotar(const PacoteMqtt& p) {
    std::lock_guard g(m_);
    pacotes_.push_back(p);
  }

 private:
  Roteiro roteiro_;
  std::mutex m_;
  std::vector<PacoteMqtt> pacotes_;
  ServidorTls srv_;
};

ImpressoraCfg impressora(int porta, const std::string& senha = codigo) {
  ImpressoraCfg c;
  c.chave = "b1";
  c.marca = "bambu";
  c.ip = "127.0.0.1";
  c.porta = porta;
  c.serie = serie;
  c.senha = senha;
  return c;
}

// A broker that lets the printer in and sends one report.
BrokerRoteirizado::Roteiro entraERelata(int x) {
  return [x](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.con.escrever(relatorio({{"x", x}}));
    v.drenar();
  };
}
void soDrena(BrokerRoteirizado::Vez& v) { v.drenar(); }

class SessaoBambu : public ::testing::Test {
 protected:
  void SetUp() override {
    antes_ = temposDaBambu();
    auto& t = temposDaBambu();
    t.ocioso = 5s;
    t.silencio = 3s;
    t.batida = 1s;
    t.pausa = 100ms;
    t.escrita = 1s;
    t.discagem = 2s;
    t.connack = 1s;
    t.comando = 1s;
    pinosTls().limpar();  // each test's broker has a key of its own
  }
  teste::Ambiente amb_;  // the pinned keys are kept in its data folder
  void TearDown() override {
    sessoesBambu().esquecer();
    temposDaBambu() = antes_;
    pinosTls().limpar();
  }
  // The session to `b` is refused with `texto` after the handshake, before any byte.
  static void recusadaSemUmByte(BrokerRoteirizado& b, const ImpressoraCfg& i, std::string_view texto) {
    auto s = sessaoDaBambu(i);
    auto e = erroDe(*s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->texto, texto);
    sessoesBambu().esquecer();
    ASSERT_TRUE(b.servidor().esperarFim());
    EXPECT_GE(b.servidor().apertos(), 1);
    EXPECT_EQ(b.servidor().recebidos(), 0u);
    EXPECT_TRUE(b.pacotes().empty());
  }
  // Waits until the session's last attempt ended with an error.
  static std::optional<Erro> erroDe(sessaoBambu& s) {
    teste::esperarQue([&] { return s.ultimoErro().has_value(); });
    return s.ultimoErro();
  }
  TemposDaBambu antes_;
};

TEST_F(SessaoBambu, SequenciaDeEntradaNoFioEEstadoJuntado) {
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.ler();  // SUBSCRIBE
    v.ler();  // the full-state request
    v.con.escrever(relatorio({{"command", "push_status"}, {"nozzle_temper", 210}, {"lights_report", {{"n", 1}}}}));
    v.con.escrever(relatorio({{"lights_report", {{"m", 2}}}, {"sequence_id", "7"}}));
    v.drenar();
  });
  auto s = sessaoDaBambu(impressora(b.porta()));
  auto f = s->foto(Prazo::em(3s));
  ASSERT_TRUE(f) << f.error().texto;
  teste::esperarQue([&] { return s->foto(Prazo::em(1s))->at("lights_report")->contains("m"); });
  f = s->foto(Prazo::em(1s));
  EXPECT_EQ(*f->at("nozzle_temper"), 210);
  EXPECT_EQ(*f->at("lights_report"), (Json{{"m", 2}}));  // replaced whole, not merged
  EXPECT_EQ(f->count("command") + f->count("sequence_id"), 0u);

  auto p = b.pacotes();
  ASSERT_GE(p.size(), 3u);
  // CONNECT: protocol, level, flags, 60 s, a fresh client id, bblp and the code.
  const std::string& c = p[0].corpo;
  EXPECT_EQ(p[0].tipo, 0x10);
  EXPECT_EQ(c.substr(0, 10), bytesDoBroker({0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 60}));
  EXPECT_EQ(c.substr(10, 2), bytesDoBroker({0, 16}));
  EXPECT_EQ(c.substr(12, 8), "zarvelo-");
  EXPECT_EQ(c.substr(20, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << c.substr(20, 8);
  EXPECT_EQ(c.substr(28), bytesDoBroker({0, 4}) + "bblp" + bytesDoBroker({0, 8}) + codigo);
  EXPECT_EQ(p[1].tipo, 0x82);
  EXPECT_EQ(p[1].corpo, bytesDoBroker({0, 1, 0, 29}) + "device/" + serie + "/report" + bytesDoBroker({0}));
  EXPECT_EQ(p[2].tipo, 0x30);
  EXPECT_EQ(p[2].corpo, bytesDoBroker({0, 30}) + "device/" + serie + "/request" +
                            R"({"pushing":{"command":"pushall","sequence_id":"0"}})");
}

TEST_F(SessaoBambu, RespostasDoBrokerQueNaoDeixamEntrar) {
  struct Caso {
    std::string resposta;
    std::string texto;
  };
  const std::string codigoRecusado =
      "a impressora recusou o código de acesso (ele muda quando alguém troca na tela dela)";
  for (const auto& caso : std::vector<Caso>{
           {connack(2), "a impressora recusou a conexão (código 2)"},
           {connack(4), codigoRecusado},
           {connack(5), codigoRecusado},
           {bytesDoBroker({0x90, 0x03, 0x00, 0x01, 0x00}), "a impressora não respondeu como Bambu"},  // SUBACK first
           {bytesDoBroker({0x20, 0x01, 0x00}), "a impressora não respondeu como Bambu"},  // CONNACK cut short
       }) {
    BrokerRoteirizado b([&](BrokerRoteirizado::Vez& v) {
      v.con.escrever(caso.resposta);
      v.drenar();
    });
    auto s = sessaoDaBambu(impressora(b.porta()));
    auto e = erroDe(*s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->texto, caso.texto);
    auto f = s->foto(Prazo::em(50ms));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().texto, caso.texto);
    sessoesBambu().esquecer();
    for (const auto& p : b.pacotes()) EXPECT_EQ(p.tipo, 0x10) << "only CONNECT, attempt after attempt";
  }
}

TEST_F(SessaoBambu, ComprimentosNoLimiteENoQuartoByte) {
  // The cap exactly is read and merged (its text cut once merged).
  const size_t noTeto = maiorPacoteMqtt;
  std::string cabeca = bytesDoBroker({0x30}), corpo = bytesDoBroker({0, 29}) + "device/" + serie + "/report";
  std::string carga = R"({"print":{"gcode_file":")";
  carga += std::string(noTeto - corpo.size() - carga.size() - 3, 'a') + "\"}}";
  corpo += carga;
  ASSERT_EQ(corpo.size(), noTeto);
  escreverComprimentoMqtt(cabeca, corpo.size());
  {
    BrokerRoteirizado b([&](BrokerRoteirizado::Vez& v) {
      v.con.escrever(connack(0));
      v.con.escrever(cabeca + corpo);
      v.drenar();
    });
    auto s = sessaoDaBambu(impressora(b.porta()));
    auto f = s->foto(Prazo::em(5s));
    ASSERT_TRUE(f) << f.error().texto;
    EXPECT_EQ(f->at("gcode_file")->get_ref<const std::string&>(), std::string(maiorTextoNoEstado, 'a'));
    EXPECT_FALSE(s->ultimoErro());
    sessoesBambu().esquecer();
  }
  // One byte more is refused from its header alone: the link ends.
  {
    std::atomic<bool> fechou{false};
    BrokerRoteirizado b([&](BrokerRoteirizado::Vez& v) {
      v.con.escrever(connack(0));
      std::string h = bytesDoBroker({0x30});
      escreverComprimentoMqtt(h, noTeto + 1);
      v.con.escrever(h);
      v.drenar();
      fechou = true;
    });
    auto s = sessaoDaBambu(impressora(b.porta()));
    auto e = erroDe(*s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->texto, "mensagem grande demais");
    EXPECT_TRUE(teste::esperarQue([&] { return fechou.load(); }));
    sessoesBambu().esquecer();
  }
  // A fourth length byte with its high bit set still ends the length: 100 here.
  {
    std::string c = bytesDoBroker({0, 29}) + "device/" + serie + "/report";
    std::string j = R"({"print":{"layer_num":1,"p":")";
    j += std::string(100 - c.size() - j.size() - 3, 'x') + "\"}}";
    BrokerRoteirizado b([&](BrokerRoteirizado::Vez& v) {
      v.con.escrever(connack(0));
      v.con.escrever(bytesDoBroker({0x30, 0xE4, 0x80, 0x80, 0x80}) + c + j + relatorio({{"total_layer_num", 2}}));
      v.drenar();
    });
    auto s = sessaoDaBambu(impressora(b.porta()));
    ASSERT_TRUE(teste::esperarQue([&] {
      auto f = s->foto(Prazo::em(1s));
      return f && f->count("total_layer_num");
    }));
    EXPECT_EQ(*s->foto(Prazo::em(1s))->at("layer_num"), 1);
    EXPECT_FALSE(s->ultimoErro());
  }
}

TEST_F(SessaoBambu, PublishComQosUmOuTopicoCortado) {
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    // The topic's length runs past the body: skipped, the link stays.
    v.con.escrever(bytesDoBroker({0x30, 0x05, 0x00, 0x40, 'a', 'b', 'c'}));
    v.con.escrever(relatorio({{"mc_percent", 1}}, 0x32));
    v.drenar();
  });
  auto s = sessaoDaBambu(impressora(b.porta()));
  auto f = s->foto(Prazo::em(3s));
  ASSERT_TRUE(f) << f.error().texto;
  EXPECT_EQ(*f->at("mc_percent"), 1);
  EXPECT_EQ(f->size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(s->ultimoErro());
  sessoesBambu().esquecer();
  ASSERT_TRUE(b.servidor().esperarFim());
  for (const auto& p : b.pacotes()) EXPECT_NE(p.classe(), 4) << "PUBACK sent";
}

TEST_F(SessaoBambu, SilencioDoBroker) {
  temposDaBambu().connack = 200ms;
  temposDaBambu().silencio = 300ms;
  // No CONNACK at all.
  {
    BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) { v.drenar(); });
    auto s = sessaoDaBambu(impressora(b.porta()));
    auto e = erroDe(*s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tipo, TipoDeErro::prazo) << e->texto;
    sessoesBambu().esquecer();
  }
  // In, then silent: the state came and the link ends after the silence.
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.con.escrever(relatorio({{"x", 1}}));
    v.drenar();
  });
  auto s = sessaoDaBambu(impressora(b.porta()));
  ASSERT_TRUE(s->foto(Prazo::em(3s)));
  auto e = erroDe(*s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tipo, TipoDeErro::prazo) << e->texto;
}

TEST_F(SessaoBambu, CertificadoDeOutraImpressoraNaoRecebeNemUmByte) {
  {
    Certificado outra("01P00A000000999");
    BrokerRoteirizado b(soDrena, outra);
    recusadaSemUmByte(b, impressora(b.porta()), textoDoCertificadoDaBambu);
  }
  // The right name pins its key; another key under the same name later is refused.
  {
    BrokerRoteirizado b(entraERelata(1));
    auto s = sessaoDaBambu(impressora(b.porta()));
    ASSERT_TRUE(s->foto(Prazo::em(3s)));
    sessoesBambu().esquecer();
  }
  Certificado trocada(serie);  // the same name with another key
  BrokerRoteirizado outro(soDrena, trocada);
  recusadaSemUmByte(outro, impressora(outro.porta()), textoDaChaveMudadaDaBambu);
}

TEST_F(SessaoBambu, ChaveGuardadaValeDepoisDeReiniciar) {
  // The real printer's first link pins its key on disk.
  {
    BrokerRoteirizado b(entraERelata(1));
    auto s = sessaoDaBambu(impressora(b.porta()));
    ASSERT_TRUE(s->foto(Prazo::em(3s)));
    sessoesBambu().esquecer();
  }
  const std::string guardado = teste::Ambiente::ler(arquivoDosPinosDaBambu());
  EXPECT_NE(guardado.find("b1|" + serie), std::string::npos) << guardado;
  struct stat st {};
  ASSERT_EQ(::stat(arquivoDosPinosDaBambu().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart: nothing in memory. A man in the middle with a self-signed
  // certificate for the announced serial hears nothing, let alone the code.
  pinosTls().limpar();
  Certificado meio(serie);
  {
    BrokerRoteirizado falso(soDrena, meio);
    recusadaSemUmByte(falso, impressora(falso.porta()), textoDaChaveMudadaDaBambu);
  }
  EXPECT_EQ(teste::Ambiente::ler(arquivoDosPinosDaBambu()), guardado);

  // Removed and added again, the printer is a new one (a new key) and takes
  // the key it meets; the removed printer's pin goes with that write.
  BrokerRoteirizado trocado(entraERelata(2), meio);
  ImpressoraCfg nova = impressora(trocado.porta());
  nova.chave = "b2";
  auto s = sessaoDaBambu(nova);
  EXPECT_TRUE(s->foto(Prazo::em(3s)));
  sessoesBambu().esquecer();
  const std::string depois = teste::Ambiente::ler(arquivoDosPinosDaBambu());
  EXPECT_NE(depois.find("b2|" + serie), std::string::npos) << depois;
  EXPECT_EQ(depois.find("b1|"), std::string::npos) << depois;
}

TEST_F(SessaoBambu, EstadoVelhoServidoPorUmTempoDepoisDaQueda) {
  temposDaBambu().velho = 1s;
  auto b = std::make_unique<BrokerRoteirizado>([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.con.escrever(relatorio({{"x", 1}}));
  });  // and the connection closes
  auto s = sessaoDaBambu(impressora(b->porta()));
  ASSERT_TRUE(s->foto(Prazo::em(3s)));
  b.reset();  // later attempts are refused
  auto e = erroDe(*s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(s->foto(Prazo::em(50ms))) << "a drop within the window still reads";
  ASSERT_TRUE(teste::esperarQue([&] { return !s->foto(Prazo::em(50ms)); }, 3s));
  auto f = s->foto(Prazo::em(50ms));
  EXPECT_EQ(f.error().texto, s->ultimoErro()->texto);
}

TEST_F(SessaoBambu, SemEstadoNoTempoDoChamador) {
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.drenar();
  });
  auto s = sessaoDaBambu(impressora(b.porta()));
  auto f = s->foto(Prazo::em(300ms));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().texto, "a impressora aceitou a conexão mas não mandou o estado");
}

TEST_F(SessaoBambu, MesmaChaveMesmaSessaoOutroCodigoOutra) {
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.drenar();
  });
  auto a = sessaoDaBambu(impressora(b.porta()));
  auto a2 = sessaoDaBambu(impressora(b.porta() == 1 ? 2 : 1));  // the port is not part of the key
  EXPECT_EQ(a, a2);
  auto c = sessaoDaBambu(impressora(b.porta(), "87654321"));
  EXPECT_NE(a, c);
  EXPECT_EQ(sessoesBambu().quantas(), 2u);
}

TEST_F(SessaoBambu, SemUsoASessaoSaiENenhumFioFica) {
  temposDaBambu().ocioso = 300ms;
  temposDaBambu().batida = 100ms;
  BrokerRoteirizado b([](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.con.escrever(relatorio({{"x", 1}}));
    v.drenar();
  });
  std::this_thread::sleep_for(50ms);  // earlier tests' keepers are on their way out
  const int antes = teste::fiosDoProcesso();
  {
    // Only a lookup counts as use: each wait looks the session up again, so a
    // slow machine cannot let it go idle while the test is still using it.
    std::shared_ptr<sessaoBambu> s;
    auto usar = [&] { s = sessaoDaBambu(impressora(b.porta())); };
    ASSERT_TRUE(teste::esperarQue([&] { return usar(), s->foto(Prazo::em(100ms)).has_value(); }, 5s));
    // The keeper and the keep-alive.
    EXPECT_TRUE(teste::esperarQue([&] { return usar(), s->ligacao() && teste::fiosDoProcesso() == antes + 2; }, 5s))
        << teste::fiosDoProcesso() - antes;
  }
  ASSERT_TRUE(sessoesBambu().esperarGuardas(5s));
  EXPECT_EQ(sessoesBambu().quantas(), 0u);
  EXPECT_TRUE(teste::esperarQue([&] { return teste::fiosDoProcesso() <= antes; })) << teste::fiosDoProcesso() - antes;
  ASSERT_TRUE(b.servidor().esperarFim());  // the keep-alive closed the link
  // Pings went out while it was used.
  bool ping = false;
  for (const auto& p : b.pacotes()) ping |= p.tipo == 0xC0;
  EXPECT_TRUE(ping);
}

TEST_F(SessaoBambu, DoisPedidosDaMesmaPalavraCadaUmTiraSoOSeu) {
  std::mutex m;
  std::condition_variable cv;
  bool responder = false;
  BrokerRoteirizado b([&](BrokerRoteirizado::Vez& v) {
    v.con.escrever(connack(0));
    v.con.escrever(relatorio({{"x", 1}}));
    int pausas = 0;
    while (pausas < 2) {
      auto p = v.ler();
      if (!p) return;
      if (p->classe() == mqttPublish && p->corpo.find("\"pause\"") != std::string::npos) ++pausas;
    }
    {
      std::unique_lock lk(m);
      cv.wait_for(lk, 5s, [&] { return responder; });
    }
    v.con.escrever(relatorio({{"command", "pause"}, {"result", "failed"}, {"reason", "ocupada"}}));
    v.drenar();
  });
  temposDaBambu().comando = 2s;
  auto s = sessaoDaBambu(impressora(b.porta()));
  ASSERT_TRUE(s->foto(Prazo::em(3s)));
  const Json pausa{{"print", {{"command", "pause"}, {"param", ""}, {"sequence_id", "0"}}}};
  auto primeiro = std::async(std::launch::async, [&] { return s->pedir(Prazo::em(5s), pausa, "pause"); });
  std::this_thread::sleep_for(500ms);
  auto segundo = std::async(std::launch::async, [&] { return s->pedir(Prazo::em(5s), pausa, "pause"); });
  // The first gives up with no answer (its entry was taken over) and must not take the second's away.
  auto r1 = primeiro.get();
  ASSERT_TRUE(r1);
  EXPECT_FALSE(*r1);
  {
    std::lock_guard g(m);
    responder = true;
  }
  cv.notify_all();
  auto r2 = segundo.get();
  ASSERT_TRUE(r2) << r2.error().texto;
  ASSERT_TRUE(*r2);
  EXPECT_EQ((**r2)["result"], "failed");
  EXPECT_EQ((**r2)["reason"], "ocupada");
}

TEST_F(SessaoBambu, SemLigacaoOPedidoFalhaNaHora) {
  ImpressoraCfg c = impressora(teste::portaLivre());
  auto s = sessaoDaBambu(c);
  auto r = s->pedir(Prazo::em(1s), Json{{"print", {{"command", "stop"}}}}, "stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a conexão com a impressora caiu; tente de novo em alguns segundos");
}

TEST_F(SessaoBambu, JuntarRelatorios) {
  sessaoBambu s(impressora(1), temposDaBambu());
  s.receber("não é json");
  s.receber(R"({"system":{"led_mode":"on"}})");
  s.receber(R"({"info":{"x":1}})");
  s.receber(R"({"print":[1,2]})");
  EXPECT_FALSE(s.foto(Prazo::em(10ms))) << "nothing raised the first state";
  s.receber(R"({"print":{"command":"pause","result":"success","sequence_id":"0"}})");
  auto f = s.foto(Prazo::em(10ms));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
  s.receber(R"({"print":{"command":"push_status","nozzle_temper":210,"reason":"x"}})");
  f = s.foto(Prazo::em(10ms));
  ASSERT_TRUE(f);
  EXPECT_EQ(jsonDoEstado(*f), (Json{{"nozzle_temper", 210}}));
}

TEST_F(SessaoBambu, MosquittoRecusaOCodigoErrado) {
  teste::Mosquitto broker(serie, "bblp", codigo);
  ASSERT_TRUE(broker.pronto()) << broker.registro();
  auto s = sessaoDaBambu(impressora(broker.porta(), "errado00"));
  auto e = erroDe(*s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->texto, "a impressora recusou o código de acesso (ele muda quando alguém troca na tela dela)");
  EXPECT_EQ(e->texto.find("errado00"), std::string::npos);
}

}  // namespace
}  // namespace zarvelo
