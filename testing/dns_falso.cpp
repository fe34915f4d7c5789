#include "testing/dns_falso.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

using namespace std::chrono_literals;

namespace {

void u16(std::string& s, uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}

uint16_t ler16(std::string_view s, size_t p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[p]) << 8 | static_cast<uint8_t>(s[p + 1]));
}

// Where the first question ends (after its type and class), or 0.
size_t fimDaPergunta(std::string_view m) {
  size_t p = 12;
  while (p < m.size() && m[p] != 0) p += 1 + static_cast<uint8_t>(m[p]);
  p += 5;
  return p <= m.size() ? p : 0;
}

std::string nomeDe(std::string_view m) {
  std::string r;
  size_t p = 12;
  while (p < m.size() && m[p] != 0) {
    size_t n = static_cast<uint8_t>(m[p]);
    if (!r.empty()) r += '.';
    r.append(m.substr(p + 1, n));
    p += 1 + n;
  }
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// A header alone, as some routers refuse a name: the query's id, the answer
// flags and `codigo`, every count zero.
std::string cabecalhoSeco(std::string_view consulta, uint8_t codigo) {
  std::string s;
  u16(s, consulta.size() >= 2 ? ler16(consulta, 0) : 0);
  s += static_cast<char>(0x81);
  s += static_cast<char>(0x80 | codigo);
  s.append(8, '\0');
  return s;
}

}  // namespace

std::string consultaDNS(uint16_t id, std::string_view nome, uint16_t tipo) {
  std::string s;
  u16(s, id);
  u16(s, 0x0100);
  u16(s, 1);
  u16(s, 0);
  u16(s, 0);
  u16(s, 0);
  size_t inicio = 0;
  while (inicio <= nome.size()) {
    size_t fim = nome.find('.', inicio);
    if (fim == std::string_view::npos) fim = nome.size();
    if (fim > inicio) {
      s += static_cast<char>(fim - inicio);
      s.append(nome.substr(inicio, fim - inicio));
    }
    inicio = fim + 1;
  }
  s += '\0';
  u16(s, tipo);
  u16(s, 1);
  return s;
}

std::string respostaDNS(std::string_view consulta, std::string_view ipv4) {
  size_t fim = fimDaPergunta(consulta);
  if (consulta.size() < 12 || !fim) return {};
  std::string s(consulta.substr(0, fim));
  s[2] = static_cast<char>(0x81);
  s[3] = static_cast<char>(ipv4.empty() ? 0x83 : 0x80);
  s[6] = 0;
  s[7] = ipv4.empty() ? 0 : 1;
  s[8] = s[9] = s[10] = s[11] = 0;
  if (!ipv4.empty()) {
    u16(s, 0xC00C);
    u16(s, 1);
    u16(s, 1);
    u16(s, 0);
    u16(s, 60);
    u16(s, 4);
    in_addr a{};
    inet_pton(AF_INET, std::string(ipv4).c_str(), &a);
    s.append(reinterpret_cast<const char*>(&a), 4);
  }
  return s;
}

uint16_t idDe(std::string_view m) { return m.size() >= 2 ? ler16(m, 0) : 0; }

std::string enderecoDaResposta(std::string_view r) {
  size_t p = fimDaPergunta(r);
  if (!p || r.size() < 12 || ler16(r, 6) == 0) return {};
  // The record's name is the pointer to the question (2 bytes), as our fake and dnsmasq write it.
  if (p + 16 > r.size() || ler16(r, p + 2) != 1) return {};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, r.data() + p + 12, ip, sizeof ip);
  return ip;
}

struct DnsFalso::Dentro {
  SoqueteUdp udp;
  OuvinteTcp tcp;
  std::vector<Soquete> presas;  // connections held unanswered
};

DnsFalso::DnsFalso(std::string endereco, int porta) : ip_(std::move(endereco)), d_(std::make_unique<Dentro>()) {
  // A port the system picks for UDP may be taken for TCP (by another test's connection):
  // pick again until both sides have it.
  for (int vez = 0; vez < 50; ++vez) {
    auto u = abrirUdp(ip_, porta);
    if (!u) return;
    auto t = ouvirTcp(ip_, u->porta());
    if (!t && porta == 0) continue;
    d_->udp = std::move(*u);
    porta_ = d_->udp.porta();
    if (t) d_->tcp = std::move(*t);
    break;
  }
  if (porta_ == 0) return;
  fioUdp_ = std::thread([this] {
    for (;;) {
      auto d = d_->udp.receber(Prazo(), 65535);
      if (!d) {
        if (d_->udp.acordado()) return;
        continue;
      }
      udp_++;
      std::string q = d->dados;
      Jeito j;
      {
        std::lock_guard g(m_);
        j = jeito_;
        portas_.push_back(d->porta);
      }
      if (j == Jeito::mudo || j == Jeito::reseta || calado(q)) continue;
      if (j == Jeito::lixo) {
        for (std::string l : {std::string("\x01"), std::string(11, '\xFF'), std::string(4096, 'x'), q + "!"}) {
          if (l.size() > 2) l[0] = q[0], l[1] = q[1];  // the query's id, so only the contents give it away
          (void)d_->udp.mandar(l, d->de, d->porta, Prazo::em(1s));
        }
        continue;
      }
      if (j == Jeito::falsifica || j == Jeito::so_falsifica) {
        std::string outro = respostaDNS(q, "6.6.6.6");
        outro[1] = static_cast<char>(outro[1] ^ 0x5A);
        (void)d_->udp.mandar(outro, d->de, d->porta, Prazo::em(1s));
        std::string outraPergunta = respostaDNS(consultaDNS(idDe(q), "outro.exemplo.com"), "6.6.6.7");
        (void)d_->udp.mandar(outraPergunta, d->de, d->porta, Prazo::em(1s));
        if (j == Jeito::so_falsifica) continue;
      }
      // A held answer is sent by a thread of its own, so later queries are still read.
      if (j == Jeito::segura) {
        std::lock_guard g(m_);
        segurados_.emplace_back([this, q, de = d->de, porta = d->porta] {
          if (esperarSoltura()) (void)d_->udp.mandar(responder(q), de, porta, Prazo::em(1s));
        });
        continue;
      }
      if (j == Jeito::recusa_seca || j == Jeito::vazio_seco) {
        (void)d_->udp.mandar(cabecalhoSeco(q, j == Jeito::recusa_seca ? 5 : 0), d->de, d->porta, Prazo::em(1s));
        continue;
      }
      (void)d_->udp.mandar(responder(q), d->de, d->porta, Prazo::em(1s));
    }
  });
  if (d_->tcp.aberto())
    fioTcp_ = std::thread([this] {
      for (;;) {
        auto c = d_->tcp.aceitar(Prazo());
        if (!c) {
          if (d_->tcp.acordado()) return;
          continue;
        }
        Prazo p = Prazo::em(5s);
        auto n = c->lerExato(2, p);
        if (!n) continue;
        auto q = c->lerExato(static_cast<size_t>(ler16(*n, 0)), p);
        if (!q) continue;
        tcp_++;
        Jeito j;
        {
          std::lock_guard g(m_);
          j = jeito_;
        }
        if (j == Jeito::mudo || calado(*q)) {
          std::lock_guard g(m_);
          d_->presas.push_back(std::move(*c));
          continue;
        }
        if (j == Jeito::reseta) {
          linger l{1, 0};
          ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          continue;
        }
        if (j == Jeito::lixo) {
          (void)c->escrever("\xFF\xFF" + std::string(65535, 'x'), p);
          continue;
        }
        auto quadro = [this, j](std::string_view consulta) {
          std::string r = j == Jeito::recusa_seca  ? cabecalhoSeco(consulta, 5)
                          : j == Jeito::vazio_seco ? cabecalhoSeco(consulta, 0)
                                                   : responder(consulta),
                      f;
          u16(f, static_cast<uint16_t>(r.size()));
          return f + r;
        };
        if (j == Jeito::segura) {
          std::lock_guard g(m_);
          segurados_.emplace_back([this, quadro, q = *q, c = std::make_shared<Soquete>(std::move(*c))] {
            if (esperarSoltura()) (void)c->escrever(quadro(q), Prazo::em(1s));
          });
          continue;
        }
        (void)c->escrever(quadro(*q), p);
      }
    });
}

DnsFalso::~DnsFalso() {
  {
    std::lock_guard g(m_);
    parando_ = true;
  }
  cv_.notify_all();
  d_->udp.acordar();
  d_->tcp.acordar();
  if (fioUdp_.joinable()) fioUdp_.join();
  if (fioTcp_.joinable()) fioTcp_.join();
  for (auto& t : segurados_) t.join();
}

std::string DnsFalso::endereco() const { return juntarHostPorta(ip_, porta_); }

void DnsFalso::jeito(Jeito j) {
  std::lock_guard g(m_);
  jeito_ = j;
  solto_ = false;
}

void DnsFalso::nome(const std::string& nome, const std::string& ipv4) {
  std::lock_guard g(m_);
  nomes_[nome] = ipv4;
}

void DnsFalso::calar(const std::string& sufixo) {
  std::lock_guard g(m_);
  calados_.push_back(sufixo);
}

bool DnsFalso::calado(std::string_view consulta) {
  const std::string n = nomeDe(consulta);
  std::lock_guard g(m_);
  for (const auto& s : calados_)
    if (n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

void DnsFalso::soltar() {
  {
    std::lock_guard g(m_);
    solto_ = true;
  }
  cv_.notify_all();
}

bool DnsFalso::esperarSoltura() {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, 20s, [&] { return solto_ || parando_; });
  return solto_ && !parando_;
}

std::string DnsFalso::responder(std::string_view consulta) {
  std::lock_guard g(m_);
  auto i = nomes_.find(nomeDe(consulta));
  return respostaDNS(consulta, i == nomes_.end() ? std::string_view{} : std::string_view(i->second));
}

std::vector<int> DnsFalso::portasUdp() const {
  std::lock_guard g(m_);
  return portas_;
}

bool DnsFalso::esperarConsultas(int n, std::chrono::milliseconds limite) const {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (udp_ + tcp_ < n) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace zarvelo::teste
