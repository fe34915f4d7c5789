#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/scale/portas.h"

namespace zarvelo {

namespace fs = std::filesystem;

namespace {

std::string raiz(const char* variavel, const char* padrao) {
  const char* v = std::getenv(variavel);
  return v && *v ? std::string(v) : std::string(padrao);
}

bool soDigitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool nomeDeSerial(std::string_view n) {
  for (std::string_view p : {"ttyS", "ttyUSB", "ttyACM", "rfcomm"})
    if (comecaCom(n, p) && soDigitos(n.substr(p.size()))) return true;
  return false;
}

std::string primeiraLinha(const fs::path& arquivo) {
  std::ifstream f(arquivo);
  std::string l;
  if (f) std::getline(f, l);
  return std::string(aparar(l));
}

// The serial core leaves the UART type 0 (unknown) on the legacy ttyS slots that
// have no chip behind them; every one of those nodes exists in /dev all the same.
bool uartReal(const std::string& sys, std::string_view nome) {
  std::string t = primeiraLinha(fs::path(sys) / "class/tty" / nome / "type");
  long tipo = 0;
  std::from_chars(t.data(), t.data() + t.size(), tipo);
  return tipo != 0;
}

// ttyS2 before ttyS10: digit runs compare by value.
bool antesNatural(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digito = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digito(a[i]) && digito(b[j])) {
      size_t fi = i, fj = j;
      while (fi < a.size() && digito(a[fi])) ++fi;
      while (fj < b.size() && digito(b[fj])) ++fj;
      std::string_view na = a.substr(i, fi - i), nb = b.substr(j, fj - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = fi;
      j = fj;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

speed_t velocidade(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B0;
  }
}

Erro naoESerial() { return Erro(TipoDeErro::outro, "não é uma porta serial"); }

}  // namespace

std::string pastaDosAparelhos() { return raiz("ZARVELO_DEV", "/dev"); }
std::string raizDoSysfs() { return raiz("ZARVELO_SYSFS", "/sys"); }
std::string primeiraLinhaDe(const std::string& arquivo) { return primeiraLinha(arquivo); }

std::vector<std::string> portasDoSistema() {
  const std::string dev = raiz("ZARVELO_DEV", "/dev");
  const std::string sys = raiz("ZARVELO_SYSFS", "/sys");
  std::vector<std::string> nomes;
  std::error_code ec;
  for (fs::directory_iterator it(dev, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!nomeDeSerial(n)) continue;
    if (comecaCom(n, "ttyS") && !uartReal(sys, n)) continue;
    nomes.push_back(n);
  }
  std::sort(nomes.begin(), nomes.end(), antesNatural);
  for (auto& n : nomes) n = (fs::path(dev) / n).string();
  return nomes;
}

std::map<std::string, PortaInfo> detalhesDoSistema() {
  std::map<std::string, PortaInfo> r;
  std::error_code ec;
  const fs::path sys = fs::canonical(raiz("ZARVELO_SYSFS", "/sys"), ec);
  if (ec) return r;
  const std::string base = sys.string();
  for (const auto& nome : portasDoSistema()) {
    fs::path d = fs::canonical(sys / "class/tty" / fs::path(nome).filename(), ec);
    if (ec || !comecaCom(d.string(), base)) continue;
    PortaInfo info;
    // The USB device is the nearest folder above the tty that carries idVendor.
    for (; d.string().size() > base.size(); d = d.parent_path()) {
      if (fs::exists(d / "idVendor", ec)) {
        info.usb = true;
        info.nome = primeiraLinha(d / "product");
        if (info.nome.empty()) info.nome = primeiraLinha(d / "manufacturer");
        break;
      }
    }
    r[nome] = info;
  }
  return r;
}

PortaSerial::~PortaSerial() { fechar(); }

PortaSerial::PortaSerial(PortaSerial&& o) noexcept : fd_(o.fd_), caminho_(std::move(o.caminho_)), prazo_(o.prazo_) {
  o.fd_ = -1;
}

PortaSerial& PortaSerial::operator=(PortaSerial&& o) noexcept {
  if (this != &o) {
    fechar();
    fd_ = o.fd_;
    caminho_ = std::move(o.caminho_);
    prazo_ = o.prazo_;
    o.fd_ = -1;
  }
  return *this;
}

void PortaSerial::fechar() {
  if (fd_ >= 0) ::close(fd_);  // the flock goes with the descriptor
  fd_ = -1;
}

Resultado<PortaSerial> PortaSerial::abrir(const std::string& caminho, const AjusteSerial& ajuste) {
  // Looked at before opening, so that a file or a folder given as a port is never opened at all.
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return falha(Erro::deErrno(errno));
  if (!S_ISCHR(st.st_mode)) return falha(naoESerial());

  PortaSerial p;
  p.fd_ = ::open(caminho.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p.fd_ < 0) return falha(Erro::deErrno(errno));
  p.caminho_ = caminho;
  if (::fstat(p.fd_, &st) != 0 || !S_ISCHR(st.st_mode)) return falha(naoESerial());
  if (::flock(p.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return falha(Erro(TipoDeErro::ocupado, "a porta está em uso", EWOULDBLOCK));
    return falha(Erro::deErrno(errno));
  }
  termios t{};
  if (::tcgetattr(p.fd_, &t) != 0) return falha(naoESerial());
  if (auto m = p.mudarAjuste(ajuste); !m) return falha(m.error());
  int linhas = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(p.fd_, TIOCMBIS, &linhas);  // a pty has no modem lines
  (void)::tcflush(p.fd_, TCIOFLUSH);
  return p;
}

namespace {

// Unix 98 pseudo-terminal slaves have majors 136 to 143.
bool ehPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned maior = major(st.st_rdev);
  return maior >= 136 && maior <= 143;
}

}  // namespace

Feito PortaSerial::mudarAjuste(const AjusteSerial& a) {
  speed_t v = velocidade(a.baud);
  if (v == B0) return falha(fmt::format("a porta não trabalha a {} bauds", a.baud));
  tcflag_t tamanho = 0;
  switch (a.bits) {
    case 5:
      tamanho = CS5;
      break;
    case 6:
      tamanho = CS6;
      break;
    case 7:
      tamanho = CS7;
      break;
    case 8:
      tamanho = CS8;
      break;
    default:
      return falha(fmt::format("a porta não trabalha com {} bits", a.bits));
  }
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return falha(Erro::deErrno(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= tamanho | CLOCAL | CREAD;
  t.c_iflag &= ~(INPCK | IGNPAR | PARMRK | ISTRIP | IXON | IXOFF | IXANY);
  if (a.paridade != Paridade::nenhuma) {
    t.c_cflag |= PARENB;
    if (a.paridade == Paridade::impar) t.c_cflag |= PARODD;
    // A byte with the wrong parity then arrives as NUL instead of passing as text.
    t.c_iflag |= INPCK;
  }
  // Some USB adapters hand the parity bit of a seven-bit line through as bit 7.
  if (a.bits == 7) t.c_iflag |= ISTRIP;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, v);
  ::cfsetospeed(&t, v);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
    // A pseudo-terminal keeps only eight data bits without parity, and the C
    // library reports that as EINVAL after the kernel has taken everything else;
    // the line discipline's view (ISTRIP, INPCK) is what the other end reads.
    if (errno != EINVAL || !ehPseudoTerminal(fd_)) return falha(Erro::deErrno(errno));
  }
  return {};
}

Feito PortaSerial::limparEntrada() {
  if (::tcflush(fd_, TCIFLUSH) != 0) return falha(Erro::deErrno(errno));
  return {};
}

Resultado<size_t> PortaSerial::ler(std::span<char> destino) {
  if (fd_ < 0) return falha(Erro::deErrno(EBADF));
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(prazo_.count()));
  if (r == 0 || (r < 0 && errno == EINTR)) return size_t{0};
  if (r < 0) return falha(Erro::deErrno(errno));
  const Erro desligada(TipoDeErro::naoExiste, "a porta foi desligada", EIO);
  if (!(p.revents & POLLIN)) return falha(desligada);  // POLLHUP, POLLERR, POLLNVAL
  ssize_t n = ::read(fd_, destino.data(), destino.size());
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return size_t{0};
  if (n < 0 && errno != EIO) return falha(Erro::deErrno(errno));
  return falha(desligada);  // a hung-up tty reads as end of file
}

Feito PortaSerial::escrever(std::string_view bytes) {
  if (fd_ < 0) return falha(Erro::deErrno(EBADF));
  // The real clock on purpose: this guards a real descriptor, not a rule of the program.
  const auto limite = Monotono::now() + std::chrono::seconds(2);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return falha(Erro::deErrno(errno));
    if (Monotono::now() >= limite) return falha(Erro(TipoDeErro::prazo, "a porta não aceitou os bytes"));
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, 50);
  }
  return {};
}

}  // namespace zarvelo
