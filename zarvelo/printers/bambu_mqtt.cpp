#include "zarvelo/printers/bambu_mqtt.h"

#include <algorithm>

namespace zarvelo {

namespace {

void texto(std::string& saida, std::string_view t) {
  // Longer texts cannot be said in two bytes; nothing we send comes near it.
  t = t.substr(0, 0xFFFF);
  saida.push_back(static_cast<char>(t.size() >> 8));
  saida.push_back(static_cast<char>(t.size() & 0xFF));
  saida.append(t);
}

std::string pacote(uint8_t tipo, const std::string& corpo) {
  std::string p;
  p.reserve(corpo.size() + 5);
  p.push_back(static_cast<char>(tipo));
  escreverComprimentoMqtt(p, corpo.size());
  p.append(corpo);
  return p;
}

}  // namespace

void escreverComprimentoMqtt(std::string& saida, size_t n) {
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    saida.push_back(static_cast<char>(b));
  } while (n);
}

std::string pacoteConnect(std::string_view cliente, std::string_view usuario, std::string_view senha,
                          uint16_t vidaEmSegundos) {
  std::string c;
  texto(c, "MQTT");
  c.push_back(0x04);                     // MQTT 3.1.1
  c.push_back(static_cast<char>(0xC2));  // user name, password, clean session
  c.push_back(static_cast<char>(vidaEmSegundos >> 8));
  c.push_back(static_cast<char>(vidaEmSegundos & 0xFF));
  texto(c, cliente);
  texto(c, usuario);
  texto(c, senha);
  return pacote(0x10, c);
}

std::string pacoteSubscribe(uint16_t id, std::string_view filtro) {
  std::string c;
  c.push_back(static_cast<char>(id >> 8));
  c.push_back(static_cast<char>(id & 0xFF));
  texto(c, filtro);
  c.push_back(0x00);
  return pacote(0x82, c);
}

std::string pacotePublish(std::string_view topico, std::string_view carga) {
  std::string c;
  c.reserve(2 + topico.size() + carga.size());
  texto(c, topico);
  c.append(carga);
  return pacote(0x30, c);
}

std::string pacotePingreq() { return std::string("\xC0\x00", 2); }

LeitorMqtt::LeitorMqtt(Fluxo& fluxo, size_t tamanhoDoBuffer) : fluxo_(fluxo), buf_(tamanhoDoBuffer) {}

Feito LeitorMqtt::encher(const Prazo& p) {
  if (ini_ != fim_) return {};
  auto r = fluxo_.lerAlgum(buf_.data(), buf_.size(), p);
  if (!r) return falha(r.error());
  if (*r == 0) return falha(erroDeFimDaConexao("ler"));
  ini_ = 0;
  fim_ = *r;
  return {};
}

Resultado<uint8_t> LeitorMqtt::byte(const Prazo& p) {
  if (auto e = encher(p); !e) return falha(e.error());
  return static_cast<uint8_t>(buf_[ini_++]);
}

Resultado<PacoteMqtt> LeitorMqtt::ler(const Prazo& p) {
  PacoteMqtt pk;
  auto t = byte(p);
  if (!t) return falha(t.error());
  pk.tipo = *t;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    auto b = byte(p);
    if (!b) return falha(b.error());
    n += static_cast<size_t>(*b & 0x7F) << (7 * i);
    if (!(*b & 0x80)) break;
  }
  if (n > maiorPacoteMqtt) return falha(Erro(TipoDeErro::formato, "mensagem grande demais"));
  // Room for the whole packet up front only up to a size real packets have;
  // past it the body grows as its bytes come, so a length announced and
  // never sent costs no more than what did come.
  pk.corpo.reserve(std::min(n, reservaDoPacoteMqtt));
  while (pk.corpo.size() < n) {
    if (auto e = encher(p); !e) return falha(e.error());
    size_t daqui = std::min(n - pk.corpo.size(), fim_ - ini_);
    pk.corpo.append(buf_.data() + ini_, daqui);
    ini_ += daqui;
  }
  return pk;
}

std::optional<PublicacaoMqtt> lerPublish(const PacoteMqtt& p) {
  std::string_view c = p.corpo;
  if (c.size() < 2) return std::nullopt;
  size_t n = (static_cast<uint8_t>(c[0]) << 8) | static_cast<uint8_t>(c[1]);
  if (c.size() < 2 + n) return std::nullopt;
  PublicacaoMqtt pub{c.substr(2, n), c.substr(2 + n)};
  if ((p.tipo & 0x06) && pub.carga.size() >= 2) pub.carga.remove_prefix(2);
  return pub;
}

}  // namespace zarvelo
