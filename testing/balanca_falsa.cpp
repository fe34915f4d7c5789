/*
 * Runs a scale on the master side of a pty from its own thread, and builds fake device and sysfs
 * folders to list ports from. Tests change the scale through setters, and the loop reads that
 * state under the same mutex on each pass. Bytes in both directions go through a bit-level model
 * of the line, except those queued raw by enviar. The port tree is separate: it can link a device
 * name to the scale's slave path.
 */
#include "testing/balanca_falsa.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace zarvelo {
// Stays in Modo's own namespace so that argument-dependent lookup finds it. Seven bits, even
// parity at 9600 in request mode prints as "9600 7E1 Toledo".
void PrintTo(const Modo& m, std::ostream* os) {
  *os << m.baud << ' ' << m.bits << m.paridade << '1' << (m.continuo ? " contínuo" : " Toledo");
}
}  // namespace zarvelo

namespace zarvelo::teste {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05;

// The B constants are codes, not necessarily the rates themselves. A rate outside the list gives
// 0.
int baudDe(speed_t v) {
  switch (v) {
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B1800:
      return 1800;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

bool comParidade(const Modo& m) { return m.paridade == "E" || m.paridade == "O"; }

// The parity bit a sender in `m` puts after `dados`.
int bitDeParidade(unsigned dados, int bits, const Modo& m) {
  int uns = 0;
  for (int i = 0; i < bits; ++i) uns += (dados >> i) & 1;
  int par = uns & 1;  // even parity sends a 1 when the data has an odd count
  // For 0x05, which has two ones, "E" sends 0 and "O" sends 1.
  return m.paridade == "O" ? !par : par;
}

// What a receiver at the wrong baud rate makes of a character: no digits, no
// frame or line ends, whatever bits it strips.
unsigned char ruido(size_t i) {
  static constexpr std::array<unsigned char, 8> r{0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  return r[i % r.size()];
}

}  // namespace

BalancaFalsa::Recebido BalancaFalsa::pelaLinha(unsigned char c, const Modo& tx, const Modo& rx) {
  // The frame on the wire, first bit first: data, parity (when any), stop; the idle line is 1.
  std::array<int, 16> fio{};
  // A receiver expecting more bits than were sent reads the idle ones that follow the frame.
  fio.fill(1);
  int n = 0;
  for (int i = 0; i < tx.bits; ++i) fio[n++] = (c >> i) & 1;
  if (comParidade(tx)) fio[n++] = bitDeParidade(c & ((1u << tx.bits) - 1), tx.bits, tx);
  fio[n++] = 1;

  unsigned dados = 0;
  // '1' (0x31, three ones) sent as 7E carries parity 1 in the eighth place, so an 8N receiver
  // reads 0xB1 with no error.
  for (int i = 0; i < rx.bits; ++i) dados |= static_cast<unsigned>(fio[i]) << i;
  int k = rx.bits;
  bool erro = false;
  if (comParidade(rx)) erro = fio[k++] != bitDeParidade(dados, rx.bits, rx);
  // '0' sent as 8N and read as 7N has its eighth data bit, a 0, where the stop bit should be.
  if (fio[k] == 0) erro = true;  // no stop bit where one belongs
  return {static_cast<unsigned char>(dados), erro};
}

BalancaFalsa::BalancaFalsa(Modo modo) : modo_(std::move(modo)) {
  // Non-blocking, because the loop reads and writes while holding mu_; a blocked call would stall
  // the setters too.
  mestre_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ::grantpt(mestre_);
  ::unlockpt(mestre_);
  char nome[128] = {};
  ::ptsname_r(mestre_, nome, sizeof nome);
  porta_ = nome;
  escravo_ = ::open(nome, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Raw mode keeps the terminal from echoing bytes, waiting for a line end or taking ETX (0x03) as
  // the interrupt key.
  termios t{};
  ::tcgetattr(escravo_, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B38400);
  ::cfsetospeed(&t, B38400);
  ::tcsetattr(escravo_, TCSANOW, &t);
  // Started last, once the descriptors the loop uses are open.
  fio_ = std::jthread([this](std::stop_token st) { laco(st); });
}

BalancaFalsa::~BalancaFalsa() {
  // The loop must have ended before the descriptors are closed; after the join no lock is needed.
  fio_.request_stop();
  if (fio_.joinable()) fio_.join();
  if (mestre_ >= 0) ::close(mestre_);
  if (escravo_ >= 0) ::close(escravo_);
}

void BalancaFalsa::modo(Modo m) {
  std::lock_guard g(mu_);
  modo_ = std::move(m);
}
void BalancaFalsa::peso(std::string texto) {
  std::lock_guard g(mu_);
  peso_ = std::move(texto);
}
void BalancaFalsa::estado(Estado e) {
  std::lock_guard g(mu_);
  estado_ = e;
}
void BalancaFalsa::formato(Formato f) {
  std::lock_guard g(mu_);
  formato_ = f;
}
void BalancaFalsa::calada(bool sim) {
  std::lock_guard g(mu_);
  calada_ = sim;
}
void BalancaFalsa::segurar(bool sim) {
  std::lock_guard g(mu_);
  segurar_ = sim;
}
void BalancaFalsa::semFim(bool sim) {
  std::lock_guard g(mu_);
  semFim_ = sim;
}
void BalancaFalsa::intervalo(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  intervalo_ = d;
}
void BalancaFalsa::soNaTecla(bool sim) {
  std::lock_guard g(mu_);
  soNaTecla_ = sim;
}
void BalancaFalsa::tecla() {
  std::lock_guard g(mu_);
  // Presses add up until a continuous, key-only scale sends them, one frame each.
  ++teclas_;
}
void BalancaFalsa::enviar(std::string bytes) {
  std::lock_guard g(mu_);
  pendente_ += bytes;
}

void BalancaFalsa::desligar() {
  std::lock_guard g(mu_);
  // Closing under the lock: the loop only touches the descriptors while holding it.
  if (mestre_ >= 0) ::close(mestre_);
  if (escravo_ >= 0) ::close(escravo_);
  // The -1 tells the loop, emTransito, lerModo and the destructor that the cable is out.
  mestre_ = escravo_ = -1;
}

Modo BalancaFalsa::modoLido() const {
  std::lock_guard g(mu_);
  return lerModo(mestre_).value_or(Modo{});
}

std::optional<Modo> BalancaFalsa::lerModo(int fd) {
  termios t{};
  if (fd < 0 || ::tcgetattr(fd, &t) != 0) return std::nullopt;
  Modo m;
  m.baud = baudDe(::cfgetospeed(&t));
  m.bits = ((t.c_cflag & CSIZE) == CS7 || (t.c_iflag & ISTRIP)) ? 7 : 8;
  m.paridade = ((t.c_cflag & PARENB) || (t.c_iflag & INPCK)) ? ((t.c_cflag & PARODD) ? "O" : "E") : "N";
  return m;
}

// Call with mu_ held. A weight of "01250" gives seven bytes as a frame, STX and ETX included; the
// other states put a letter code in its place.
std::string BalancaFalsa::resposta() {
  std::string texto;
  switch (estado_) {
    case Estado::ok:
      texto = peso_;
      break;
    case Estado::instavel:
      texto = "IIIII";
      break;
    case Estado::negativo:
      texto = "NNNNN";
      break;
    case Estado::sobrecarga:
      texto = "SSSSS";
      break;
  }
  if (formato_ == Formato::linha) return texto + "\r\n";
  return std::string(1, static_cast<char>(STX)) + texto + static_cast<char>(ETX);
}

void BalancaFalsa::mandar(const std::string& bytes, const Modo& nosso) {
  std::string fio;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // At another rate each byte sent becomes one noise byte, picked by its position, so runs
    // repeat exactly.
    if (nosso.baud != modo_.baud) {
      fio += static_cast<char>(ruido(i));
      continue;
    }
    auto r = pelaLinha(static_cast<unsigned char>(bytes[i]), modo_, nosso);
    // Only a receiver that checks parity gets NUL; without parity, a framing error still delivers
    // the bits it read.
    fio += static_cast<char>(r.erro && comParidade(nosso) ? 0 : r.byte);
  }
  (void)!::write(mestre_, fio.data(), fio.size());  // a full line drops bytes, like a real one
}

bool BalancaFalsa::emTransito() const {
  // The loop reads a question and writes its answer under one hold of this lock, so a check here
  // cannot fall between the two. Answers kept back by segurar are not counted.
  std::lock_guard g(mu_);
  if (mestre_ < 0) return false;
  int pergunta = 0, resposta = 0;
  ::ioctl(mestre_, FIONREAD, &pergunta);
  // A streaming scale always has bytes under way: only answers count.
  if (!modo_.continuo && !semFim_ && escravo_ >= 0) ::ioctl(escravo_, FIONREAD, &resposta);
  return pergunta > 0 || resposta > 0;
}

void BalancaFalsa::laco(std::stop_token st) {
  using Real = std::chrono::steady_clock;
  auto proximo = Real::now();
  while (!st.stop_requested()) {
    int fd;
    {
      std::lock_guard g(mu_);
      fd = mestre_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Waits without the lock so setters can get in; the 5 ms limit bounds how long a stop request
    // or a changed setting goes unnoticed.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);

    std::lock_guard g(mu_);
    // desligar may have closed the master during the wait.
    if (mestre_ < 0) continue;
    std::string veio;
    if (p.revents & POLLIN) {
      char b[256];
      ssize_t n = ::read(mestre_, b, sizeof b);
      if (n > 0) veio.assign(b, static_cast<size_t>(n));
    }
    auto nosso = lerModo(mestre_);
    if (!nosso) continue;
    if (!pendente_.empty()) {
      (void)!::write(mestre_, pendente_.data(), pendente_.size());
      pendente_.clear();
    }
    for (unsigned char c : veio) {
      if (modo_.continuo || nosso->baud != modo_.baud) continue;  // noise to the scale
      auto r = pelaLinha(c, *nosso, modo_);
      if (r.erro || r.byte != ENQ) continue;
      ++perguntas_;
      // A silent scale counts the question but owes nothing, so ending the silence releases no old
      // answers.
      if (!calada_ && !semFim_) ++retidas_;
    }
    // Held answers are built on release, with the weight and state of that moment. This comes
    // before the calada test, so answers already owed still go out.
    for (; retidas_ > 0 && !segurar_; --retidas_) mandar(resposta(), *nosso);
    if (calada_) continue;
    // Tested before the mode, so the endless digits flow in request mode too, on every pass and
    // regardless of intervalo_.
    if (semFim_) {
      mandar("1234567890", *nosso);
      continue;
    }
    if (!modo_.continuo) continue;
    auto agora = Real::now();
    if (soNaTecla_) {
      for (; teclas_ > 0; --teclas_) mandar(resposta(), *nosso);
    } else if (agora >= proximo) {
      mandar(resposta(), *nosso);
      // Counted from this send, not from the planned time, so a delayed loop does not catch up
      // with a burst.
      proximo = agora + intervalo_;
    }
  }
}

Variavel::Variavel(std::string nome, const std::string& valor) : nome_(std::move(nome)) {
  // Copied, since setenv may invalidate the pointer; left unset when the variable did not exist,
  // so that the destructor removes it instead of setting it empty.
  if (const char* v = ::getenv(nome_.c_str())) antes_ = v;
  ::setenv(nome_.c_str(), valor.c_str(), 1);
}

Variavel::~Variavel() {
  if (antes_)
    ::setenv(nome_.c_str(), antes_->c_str(), 1);
  else
    ::unsetenv(nome_.c_str());
}

namespace {

std::string novaRaiz() {
  std::string modelo = (fs::temp_directory_path() / "zarvelo-portas-XXXXXX").string();
  char* p = ::mkdtemp(modelo.data());
  std::string r = p ? p : modelo;
  fs::create_directories(r + "/dev");
  fs::create_directories(r + "/sys/class/tty");
  return r;
}

void escrever(const fs::path& arquivo, const std::string& texto) {
  fs::create_directories(arquivo.parent_path());
  std::ofstream(arquivo) << texto;
}

}  // namespace

// raiz_ is declared first, so the tree exists before the two variables point at it.
PortasFalsas::PortasFalsas()
    : raiz_(novaRaiz()), dev_("ZARVELO_DEV", raiz_ + "/dev"), sys_("ZARVELO_SYSFS", raiz_ + "/sys") {}

PortasFalsas::~PortasFalsas() {
  std::error_code ec;
  fs::remove_all(raiz_, ec);
}

std::string PortasFalsas::ligar(const std::string& nome, const std::string& alvo, std::optional<Usb> usb) {
  const fs::path no = fs::path(dev()) / nome;
  if (alvo.empty())
    escrever(no, "");
  else
    fs::create_symlink(alvo, no);
  fs::path aparelho = fs::path(sys()) / "devices" / "platform" / nome;
  if (usb) {
    // The layout of a USB adapter: device (idVendor, product) / interface / port / tty.
    const fs::path usbDev = fs::path(sys()) / "devices/pci0000:00/usb1" / ("1-" + nome);
    escrever(usbDev / "idVendor", "1a86\n");
    escrever(usbDev / "idProduct", "7523\n");
    if (!usb->produto.empty()) escrever(usbDev / "product", usb->produto + "\n");
    if (!usb->fabricante.empty()) escrever(usbDev / "manufacturer", usb->fabricante + "\n");
    // For ttyUSB0 this is .../usb1/1-ttyUSB0/1-ttyUSB0:1.0/ttyUSB0, so walking up from the tty
    // entry reaches the folder with idVendor.
    aparelho = usbDev / ("1-" + nome + ":1.0") / nome;
  }
  fs::create_directories(aparelho / "tty" / nome);
  // Throws if the name is already linked; call tirar before adding it again.
  fs::create_symlink(aparelho / "tty" / nome, fs::path(sys()) / "class/tty" / nome);
  return no.string();
}

std::string PortasFalsas::serial(const std::string& nome, int tipo) {
  const fs::path no = fs::path(dev()) / nome;
  escrever(no, "");
  const fs::path tty = fs::path(sys()) / "devices/platform/serial8250/tty" / nome;
  // Writing the type also makes the folder that the class link points to.
  escrever(tty / "type", std::to_string(tipo) + "\n");
  fs::create_symlink(tty, fs::path(sys()) / "class/tty" / nome);
  return no.string();
}

void PortasFalsas::tirar(const std::string& nome) {
  std::error_code ec;
  // Removes the link itself, not the pty behind it, and a name that is not there is no error.
  fs::remove(fs::path(dev()) / nome, ec);
  fs::remove(fs::path(sys()) / "class/tty" / nome, ec);
}

}  // namespace zarvelo::teste
