/*
 * Plays the camera end of a talk session over real sockets, with one thread accepting and one more
 * per connection. servir registers each accepted socket and hands it to atender, which goes
 * through a fixed order: plain POST, digest POST, talk request, then audio parts until the link
 * ends. Setters, getters and these threads meet in the members guarded by m_, and cv_ wakes
 * waiting tests when a connection opens, ends or delivers audio. Most deviations are noted through
 * falhou without stopping the exchange, so one run can report several.
 */
#include "testing/tapo_fala_falsa.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>

namespace zarvelo::teste {

namespace {

using namespace std::chrono_literals;

// Compared byte for byte, so key order and the lack of spaces count. It is 74 characters long, and
// atender uses that number both for the expected Content-Length and for reading the body, so all
// three must change together.
constexpr std::string_view conversaEsperada =
    R"({"params":{"talk":{"mode":"aec"},"method":"get"},"seq":3,"type":"request"})";

std::string hexDe(const unsigned char* b, size_t n, bool maiusculo) {
  const char* d = maiusculo ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string r;
  for (size_t i = 0; i < n; ++i) r += {d[b[i] >> 4], d[b[i] & 15]};
  return r;
}

// Gives two digits per hash byte: 32 characters for MD5, 64 for SHA-256. Case matters because the
// result is hashed again: the password forms need upper case, the digest steps lower case.
std::string digestHex(const std::string& t, const EVP_MD* md, bool maiusculo) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(t.data(), t.size(), h, &n, md, nullptr);
  return hexDe(h, n, maiusculo);
}

std::string md5(const std::string& t) { return digestHex(t, EVP_md5(), false); }

std::string aleatorio(size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return hexDe(b.data(), n, false);
}

// `nome="valor"` inside an Authorization value.
std::string valorEntreAspas(const std::string& texto, const std::string& nome) {
  const std::string chave = nome + "=\"";
  auto i = texto.find(chave);
  // A missing name or closing quote yields an empty string, which later fails the comparison in
  // atender and is reported there.
  if (i == std::string::npos) return {};
  i += chave.size();
  auto f = texto.find('"', i);
  return f == std::string::npos ? std::string() : texto.substr(i, f - i);
}

// The PAT and PMT of the program's single audio stream, as a camera knows them.
std::string cabecalhoEsperado() {
  const unsigned char pat[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                               0x00, 0x00, 0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
  const unsigned char pmt[] = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                               0xFF, 0xFF, 0xF0, 0x00, 0x90, 0xE1, 0x00, 0xF0, 0x00, 0x56, 0x31, 0xE8, 0xCD};
  std::string r(reinterpret_cast<const char*>(pat), sizeof pat);
  // Zeros fill each table up to the 188 bytes of a TS packet, so the PMT starts at offset 188 and
  // the whole part is 376 bytes.
  r.resize(188, '\0');
  r.append(reinterpret_cast<const char*>(pmt), sizeof pmt);
  r.resize(376, '\0');
  return r;
}

}  // namespace

// Shared by ligacoes_ and the connection's own thread, so the socket outlives atender and the
// destructor can still wake it.
struct TapoFalaFalsa::Ligacao {
  Soquete s;
  std::thread fio;
};

TapoFalaFalsa::TapoFalaFalsa(std::string endereco, std::string senhaTapo, int porta)
    : endereco_(std::move(endereco)), senha_(std::move(senhaTapo)), porta_(porta) {
  auto o = ouvirTcp(endereco_, porta_);
  // On failure ouvinte_ stays as it was built and ok() tells the test. On success porta_ takes the
  // listener's port, which host() puts into the expected Host line.
  if (o) {
    ouvinte_ = std::move(*o);
    porta_ = ouvinte_.porta();
  }
  fio_ = std::thread([this] { servir(); });
}

TapoFalaFalsa::~TapoFalaFalsa() {
  {
    // Setting the flag and waking the connections under one lock leaves no gap: servir has either
    // registered a connection already, and it is woken here, or it sees parando_ and drops it.
    std::lock_guard g(m_);
    parando_ = true;
    for (auto& l : ligacoes_) l->s.acordar();
  }
  ouvinte_.acordar();
  // After this join nothing adds to ligacoes_, so the loop below can walk it without m_. Holding
  // m_ there would deadlock, because a connection thread takes it to lower abertas_ before it
  // ends.
  fio_.join();
  for (auto& l : ligacoes_) {
    l->s.acordar();
    if (l->fio.joinable()) l->fio.join();
  }
}

std::string TapoFalaFalsa::host() const { return juntarHostPorta(endereco_, porta_); }

void TapoFalaFalsa::primeira(PrimeiraDaFala p) {
  std::lock_guard g(m_);
  primeira_ = p;
}
void TapoFalaFalsa::conversa(ConversaDaFala c) {
  std::lock_guard g(m_);
  conversa_ = c;
}
void TapoFalaFalsa::desafioForte(bool sim) {
  std::lock_guard g(m_);
  forte_ = sim;
}
void TapoFalaFalsa::comOpaque(bool sim) {
  std::lock_guard g(m_);
  opaque_ = sim;
}
void TapoFalaFalsa::qopSemAspas(bool sim) {
  std::lock_guard g(m_);
  qopSemAspas_ = sim;
}
// Unlike the settings atender copies at its start, this set and the roteiro are read at the moment
// of a login, so a change also reaches connections already open.
void TapoFalaFalsa::aceitar(std::set<SenhaDaFala> formas) {
  std::lock_guard g(m_);
  aceitas_ = std::move(formas);
}
void TapoFalaFalsa::roteiro(std::vector<bool> veredictos) {
  std::lock_guard g(m_);
  roteiro_ = std::move(veredictos);
}
void TapoFalaFalsa::sessao(std::string id) {
  std::lock_guard g(m_);
  sessao_ = std::move(id);
}

int TapoFalaFalsa::conexoes() const {
  std::lock_guard g(m_);
  return conexoes_;
}
int TapoFalaFalsa::abertas() const {
  std::lock_guard g(m_);
  return abertas_;
}
std::vector<LoginDaFala> TapoFalaFalsa::logins() const {
  std::lock_guard g(m_);
  return logins_;
}
std::vector<std::string> TapoFalaFalsa::conversas() const {
  std::lock_guard g(m_);
  return conversas_;
}
std::vector<AudioDaFala> TapoFalaFalsa::audios() const {
  std::lock_guard g(m_);
  return audios_;
}
int TapoFalaFalsa::cabecalhos() const {
  std::lock_guard g(m_);
  return cabecalhos_;
}
std::string TapoFalaFalsa::primeiroPedido() const {
  std::lock_guard g(m_);
  return primeiroPedido_;
}
std::string TapoFalaFalsa::autorizacao() const {
  std::lock_guard g(m_);
  return autorizacao_;
}
std::vector<std::string> TapoFalaFalsa::falhas() const {
  std::lock_guard g(m_);
  return falhas_;
}

// Here n is a total over all connections since the start, not a number of new arrivals.
bool TapoFalaFalsa::esperarAudios(size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return audios_.size() >= n; });
}
bool TapoFalaFalsa::esperarConexoes(int n, std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return conexoes_ >= n; });
}
// Also true before the first connection, while abertas_ is still 0, so wait with esperarConexoes
// first when the hang-up itself is what matters.
bool TapoFalaFalsa::esperarFechadas(std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return abertas_ == 0; });
}

// Takes m_ itself, and std::mutex is not recursive, so a caller must not hold it.
void TapoFalaFalsa::falhou(std::string oque) {
  std::lock_guard g(m_);
  falhas_.push_back(std::move(oque));
}

bool TapoFalaFalsa::veredicto(SenhaDaFala s) {
  std::lock_guard g(m_);
  // A login that fits neither form is refused before the script is looked at and uses up no
  // verdict. With a roteiro of false, true, the first matching login is refused, the second
  // accepted and the third decided by aceitas_.
  if (s == SenhaDaFala::nenhuma) return false;
  if (!roteiro_.empty()) {
    bool v = roteiro_.front();
    roteiro_.erase(roteiro_.begin());
    return v;
  }
  return aceitas_.count(s) > 0;
}

void TapoFalaFalsa::servir() {
  for (int numero = 1; ouvinte_.aberto(); ++numero) {
    auto s = ouvinte_.aceitar(Prazo::em(1h));
    if (!s) return;
    auto l = std::make_shared<Ligacao>();
    l->s = std::move(*s);
    // Held to the end of the iteration, so the new thread waits at its first use of m_ until the
    // registration is complete.
    std::lock_guard g(m_);
    if (parando_) return;
    ++conexoes_;
    ++abertas_;
    ligacoes_.push_back(l);
    l->fio = std::thread([this, l, numero] {
      atender(*l, numero);
      l->s.acordar();
      std::lock_guard g2(m_);
      // Lowered after atender has returned, so once esperarFechadas succeeds the results of the
      // ended connections are all stored.
      --abertas_;
      cv_.notify_all();
    });
    cv_.notify_all();
  }
}

void TapoFalaFalsa::atender(Ligacao& l, int numero) {
  Soquete& s = l.s;
  auto prazo = [] { return Prazo::em(30s); };
  // Reads lines up to the empty one; false when the link ended first.
  auto lerCabeca = [&](std::vector<std::string>& linhas, std::string* cru) {
    for (;;) {
      auto linha = s.lerLinha(prazo());
      if (!linha) return false;
      if (cru) *cru += *linha + "\n";
      if (linha->empty() || linha->back() != '\r') falhou("linha sem CR LF: " + *linha);
      std::string t = *linha;
      if (!t.empty() && t.back() == '\r') t.pop_back();
      if (t.empty()) return true;
      linhas.push_back(t);
    }
  };
  auto mandar = [&](const std::string& t) { (void)s.escrever(t, Prazo::em(5s)); };
  // Keeps the link open without answering, throwing away input until the program hangs up, a read
  // fails or the hour runs out.
  auto esperarOFim = [&] {
    char buf[4096];
    for (;;) {
      auto r = s.lerAlgum(buf, sizeof buf, Prazo::em(1h));
      if (!r || *r == 0) return;
    }
  };
  const std::string esperadoNoTipo = "Content-Type: multipart/mixed; boundary=--client-stream-boundary--";
  // The first and the second POST, alike but for the Authorization line.
  auto conferirPost = [&](const std::vector<std::string>& c, bool comAutorizacao) {
    // Authorization comes just before Content-Type, which is therefore c[3] in the first POST and
    // c[4] in the second. The count is checked first because the indexes below depend on it.
    const size_t n = comAutorizacao ? 5 : 4;
    if (c.size() != n) {
      falhou(fmt::format("POST com {} cabeçalhos em vez de {}", c.size(), n));
      return;
    }
    if (c[0] != "Host: " + host()) falhou("Host errado: " + c[0]);
    if (c[1].rfind("User-Agent: ", 0) != 0 || c[1].size() <= 12) falhou("sem User-Agent: " + c[1]);
    if (c[2] != "Content-Length: 0") falhou("terceiro cabeçalho: " + c[2]);
    if (comAutorizacao && c[3].rfind("Authorization: ", 0) != 0) falhou("quarto cabeçalho: " + c[3]);
    if (c[n - 1] != esperadoNoTipo) falhou("Content-Type errado: " + c[n - 1]);
  };

  PrimeiraDaFala primeira;
  ConversaDaFala conversa;
  bool forte, opaque, qopNu;
  std::string sessao;
  {
    // Copied once, so a setter called midway does not change the behaviour of this connection.
    std::lock_guard g(m_);
    primeira = primeira_;
    conversa = conversa_;
    forte = forte_;
    opaque = opaque_;
    qopNu = qopSemAspas_;
    sessao = sessao_;
  }

  // 1. The POST without credentials.
  std::vector<std::string> c1;
  std::string cru;
  auto pedido = s.lerLinha(prazo());
  if (!pedido) return;
  cru = *pedido + "\n";
  if (*pedido != "POST /stream HTTP/1.1\r") falhou("linha do pedido: " + *pedido);
  if (!lerCabeca(c1, &cru)) return;
  {
    std::lock_guard g(m_);
    primeiroPedido_ = cru;
  }
  conferirPost(c1, false);

  const std::string realm = "TP-LINK IP-CAM", nonce = aleatorio(16), opaqueValor = aleatorio(8);
  switch (primeira) {
    case PrimeiraDaFala::ok200:
      mandar("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return esperarOFim();
    case PrimeiraDaFala::basico:
      mandar("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"" + realm +
             "\"\r\nContent-Length: 0\r\n\r\n");
      return esperarOFim();
    case PrimeiraDaFala::silencio:
      return esperarOFim();
    case PrimeiraDaFala::fechar:
      return;
    case PrimeiraDaFala::desafio:
      break;
  }
  std::string desafio =
      "Digest realm=\"" + realm + (qopNu ? "\", qop=auth" : "\", qop=\"auth\"") + ", nonce=\"" + nonce + "\"";
  if (opaque) desafio += ", opaque=\"" + opaqueValor + "\"";
  if (forte) desafio += ", encrypt_type=\"3\"";
  // A body the program must read past before its second request.
  mandar("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + desafio +
         "\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nUnauthorized!");

  // 2. The POST with the digest.
  std::vector<std::string> c2;
  // Read from the same socket, since the nonce lives in this call: a program that reconnects for
  // its second POST starts over with a new one.
  auto segundo = s.lerLinha(prazo());
  if (!segundo) return;
  if (*segundo != "POST /stream HTTP/1.1\r") falhou("linha do segundo pedido: " + *segundo);
  if (!lerCabeca(c2, nullptr)) return;
  conferirPost(c2, true);
  std::string aut = c2.size() == 5 && c2[3].rfind("Authorization: ", 0) == 0 ? c2[3].substr(15) : std::string();
  const std::string usuario = valorEntreAspas(aut, "username"), cnonce = valorEntreAspas(aut, "cnonce"),
                    resposta = valorEntreAspas(aut, "response");
  // Rebuilds the whole value from the username, cnonce and response that were sent, plus the
  // fake's own realm and nonce. One comparison then covers order, spacing, quotes and fixed
  // fields, while the response itself is proved by the hashes below.
  std::string esperado = fmt::format(
      "Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"/stream\", qop=auth, nc=00000001, cnonce=\"{}\", "
      "response=\"{}\"",
      usuario, realm, nonce, cnonce, resposta);
  if (opaque) esperado += ", opaque=\"" + opaqueValor + "\", algorithm=MD5";
  if (aut != esperado) falhou("Authorization fora da forma: " + aut);
  if (cnonce.size() != 32 ||
      cnonce.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_") != std::string::npos)
    falhou("cnonce fora da forma: " + cnonce);
  SenhaDaFala qual = SenhaDaFala::nenhuma;
  // The upper-case hash of the password stands in the password's place in ha1. The username comes
  // from the request, so any name can match; a test has to check it in logins().
  for (auto [forma, md] : {std::pair{SenhaDaFala::md5, EVP_md5()}, std::pair{SenhaDaFala::sha256, EVP_sha256()}}) {
    const std::string senha = digestHex(senha_, md, true);
    const std::string ha1 = md5(usuario + ":" + realm + ":" + senha), ha2 = md5("POST:/stream");
    if (md5(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2) == resposta) qual = forma;
  }
  // Called once per login and before the lock below, because it takes m_ and may use up a verdict.
  const bool aceito = veredicto(qual);
  {
    std::lock_guard g(m_);
    autorizacao_ = aut;
    logins_.push_back({usuario, qual, aceito});
  }
  if (!aceito) {
    // A refusal also ends the service of this connection, so the next attempt comes on a new one
    // with a fresh nonce.
    mandar("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + desafio + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  mandar("HTTP/1.0 200 OK\r\nContent-Type: multipart/mixed;boundary=--device-stream-boundary--\r\n\r\n");

  // 3. The talk request, one part.
  std::vector<std::string> cp;
  auto fronteira = s.lerLinha(prazo());
  if (!fronteira) return;
  // A delimiter is two dashes plus the declared boundary, which itself begins with two; hence
  // four.
  if (*fronteira != "----client-stream-boundary--\r") falhou("fronteira da conversa: " + *fronteira);
  if (!lerCabeca(cp, nullptr)) return;
  if (cp != std::vector<std::string>{"Content-Type: application/json", "Content-Length: 74"})
    falhou("cabeçalhos da conversa fora da forma");
  auto corpo = s.lerExato(74, prazo());
  if (!corpo) return;
  // This CR LF is not part of the 74 bytes. Audio parts have none: their next delimiter follows
  // the body directly.
  auto fim = s.lerExato(2, prazo());
  if (!fim) return;
  if (*corpo != conversaEsperada) falhou("pedido de conversa: " + *corpo);
  if (*fim != "\r\n") falhou("o pedido de conversa não termina em CR LF");
  {
    std::lock_guard g(m_);
    conversas_.push_back(*corpo);
  }
  std::string params = R"({"error_code":0)";
  // In the cases without an id, desligar included, the audio parts must then carry X-Session-Id
  // with nothing after the space.
  if (conversa == ConversaDaFala::comSessao)
    params += R"(,"session_id":")" + sessao + "\"";
  else
    sessao.clear();
  params += "}";
  const std::string json = R"({"type":"response","seq":3,"params":)" + params + R"(,"mais":{"x":1}})";
  switch (conversa) {
    case ConversaDaFala::silencio:
      return esperarOFim();
    case ConversaDaFala::fechar:
      return;
    default:
      // Something before the first delimiter, which the program skips. The
      // part ends with its body: the line end belongs to the next delimiter,
      // and a byte the program never reads would turn its close into a reset.
      mandar("\r\n----device-stream-boundary--\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(json.size()) + "\r\n\r\n" + json);
  }

  // 4. Audio parts until the program hangs up.
  const std::string cabecalho = cabecalhoEsperado();
  // Runs on across the parts of a connection; the PAT and PMT part leaves it at 0.
  uint8_t continuidade = 0;
  for (int parte = 0;; ++parte) {
    auto f = s.lerLinha(prazo());
    if (!f) return;
    if (*f != "----client-stream-boundary--\r") {
      falhou("fronteira do áudio: " + *f);
      return;
    }
    std::vector<std::string> ca;
    if (!lerCabeca(ca, nullptr)) return;
    if (ca.size() != 4 || ca[0] != "Content-Type: audio/mp2t" || ca[1] != "X-If-Encrypt: 0" ||
        ca[2] != "X-Session-Id: " + sessao || ca[3].rfind("Content-Length: ", 0) != 0) {
      falhou("cabeçalhos do áudio fora da forma");
      return;
    }
    const size_t n = std::stoul(ca[3].substr(16));
    auto ts = s.lerExato(n, prazo());
    if (!ts) return;
    // Even a wrong first part counts in cabecalhos_, and it is not searched for audio.
    if (parte == 0) {
      if (*ts != cabecalho) falhou("a primeira parte não é o PAT e o PMT");
      {
        std::lock_guard g(m_);
        ++cabecalhos_;
      }
      if (conversa == ConversaDaFala::desligar) {
        linger l{1, 0};  // a reset, not a FIN: the program's next write meets a dead link
        setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        s.fechar();
        return;
      }
      continue;
    }
    // The body has been read whole by now, so after a bad length the next part can still be
    // checked.
    if (n == 0 || n % 188 != 0) {
      falhou(fmt::format("parte de áudio de {} bytes", n));
      continue;
    }
    std::string pes;
    bool boa = true;
    for (size_t i = 0; i < n && boa; i += 188) {
      const auto* p = reinterpret_cast<const unsigned char*>(ts->data() + i);
      const bool inicio = p[1] & 0x40;
      const int pid = (p[1] & 0x1F) << 8 | p[2];
      const bool ultimo = i + 188 == n;
      // Each part holds one PES, so the start bit belongs to its first packet alone. Bytes 0x41
      // 0x00 give that bit and PID 0x100.
      if (p[0] != 0x47 || pid != 0x100 || inicio != (i == 0)) boa = false;
      if ((p[3] & 0x0F) != continuidade)
        falhou(fmt::format("contador de continuidade {} em vez de {}", p[3] & 15, continuidade));
      // Goes on from the number received, so a single gap is reported once and not again for each
      // later packet; 15 is followed by 0.
      continuidade = (p[3] + 1) & 0x0F;
      const int controle = p[3] >> 4;
      if (controle == 1) {
        pes.append(reinterpret_cast<const char*>(p + 4), 184);
      } else if (controle == 3 && ultimo) {
        // The af zero bytes are stuffing and the other 183 - af are payload: with af 9, 174 bytes
        // starting at p + 14. The bound is tested first so that any_of stays inside the packet.
        const size_t af = p[4];
        if (af > 183 || std::any_of(p + 5, p + 5 + af, [](unsigned char b) { return b != 0; }))
          boa = false;
        else
          pes.append(reinterpret_cast<const char*>(p + 5 + af), 183 - af);
      } else {
        boa = false;
      }
    }
    const auto* e = reinterpret_cast<const unsigned char*>(pes.data());
    // The size test must precede the indexing. Fourteen header bytes come before the sound, so 160
    // bytes of PCMA make a PES of 174 with 168 in its length field.
    if (!boa || pes.size() < 14 || e[0] != 0 || e[1] != 0 || e[2] != 1 || e[3] != 0xC0 ||
        size_t(e[4] << 8 | e[5]) != pes.size() - 6 || e[6] != 0x80 || e[7] != 0x80 || e[8] != 0x05 ||
        (e[9] & 0xF1) != 0x21 || !(e[11] & 1) || !(e[13] & 1)) {
      falhou("pacotes TS ou PES fora da forma");
      continue;
    }
    // The 33 bits lie 3, 8, 7, 8 and 7 to a byte, with marker bits between. For 90000 the bytes
    // are 0x21, 0x00, 0x05, 0xBF, 0x21, giving (2 << 15) + (191 << 7) + 16.
    const uint64_t pts = uint64_t(e[9] & 0x0E) << 29 | uint64_t(e[10]) << 22 | uint64_t(e[11] >> 1) << 15 |
                         uint64_t(e[12]) << 7 | (e[13] >> 1);
    AudioDaFala a{numero, static_cast<uint32_t>(pts), std::vector<uint8_t>(e + 14, e + pes.size())};
    std::lock_guard g(m_);
    audios_.push_back(std::move(a));
    cv_.notify_all();
  }
}

}  // namespace zarvelo::teste
