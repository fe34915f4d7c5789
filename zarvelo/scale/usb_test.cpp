// The USB device list, from a sysfs tree of our own laid out as the kernel
// lays out USB devices, interfaces, drivers and ttys.
#include "zarvelo/scale/usb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/balanca_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

// GoogleTest finds this by the argument's namespace, so it has to stand in zarvelo and outside the
// unnamed namespace.
void PrintTo(const DispositivoUSB& d, std::ostream* os) { *os << paraTexto(d, 0); }

namespace {

namespace fs = std::filesystem;

struct Interface {
  std::string classe, subclasse, protocolo;
  std::string driver;  // empty: none bound
  std::string tty;     // ttyUSB0 (below the interface) or ttyACM0 (below its tty folder)
};

// Filled by position in the constants below, so the order of the fields matters. Class "00" leaves
// the kind of device to its interfaces.
struct Aparelho {
  std::string nome;  // the sysfs name: 1-1, usb1
  std::string vendor, produto;
  std::string textoDoProduto, fabricante, serie;
  std::string classe = "00";
  std::vector<Interface> interfaces;
};

// Writes real folders below a fake PCI path and links them from bus/usb/devices, the place where
// lerDispositivosDoSistema starts. A device can be plugged in and pulled out between two listings.
class ArvoreUSB {
 public:
  void ligar(const Aparelho& a) {
    const fs::path d = base() / a.nome;
    // DEVTYPE is not on the first line, so the reader has to go through the file.
    escrever(d / "uevent", "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n");
    escrever(d / "idVendor", a.vendor + "\n");
    escrever(d / "idProduct", a.produto + "\n");
    escrever(d / "bDeviceClass", a.classe + "\n");
    // An empty text leaves the file out altogether, which exercises the fallbacks for name and
    // identity.
    if (!a.textoDoProduto.empty()) escrever(d / "product", a.textoDoProduto + "\n");
    if (!a.fabricante.empty()) escrever(d / "manufacturer", a.fabricante + "\n");
    if (!a.serie.empty()) escrever(d / "serial", a.serie + "\n");
    for (size_t i = 0; i < a.interfaces.size(); ++i) {
      const auto& in = a.interfaces[i];
      const std::string nome = a.nome + ":1." + std::to_string(i);
      const fs::path p = d / nome;
      escrever(p / "uevent", "DEVTYPE=usb_interface\n");
      escrever(p / "bInterfaceClass", in.classe + "\n");
      escrever(p / "bInterfaceSubClass", in.subclasse + "\n");
      escrever(p / "bInterfaceProtocol", in.protocolo + "\n");
      if (!in.driver.empty()) {
        fs::create_directories(sys() / "bus/usb/drivers" / in.driver);
        fs::create_symlink(sys() / "bus/usb/drivers" / in.driver, p / "driver");
      }
      // The two driver families nest their ttys differently, and ttysDe must find the port in both
      // layouts.
      if (in.tty.starts_with("ttyUSB")) fs::create_directories(p / in.tty / "tty" / in.tty);
      if (in.tty.starts_with("ttyACM")) fs::create_directories(p / "tty" / in.tty);
      fs::create_symlink(p, devices() / nome);  // interfaces are listed there too
    }
    fs::create_symlink(d, devices() / a.nome);
  }
  void tirar(const std::string& nome) {
    // The prefix match removes the device's link together with those of its interfaces: 1-1 and
    // 1-1:1.0.
    for (const auto& e : fs::directory_iterator(devices()))
      if (e.path().filename().string().starts_with(nome)) fs::remove(e.path());
    fs::remove_all(base() / nome);
  }
  std::string dev(const std::string& tty) const { return portas_.dev() + "/" + tty; }

 private:
  fs::path sys() const { return portas_.sys(); }
  fs::path base() const { return sys() / "devices/pci0000:00/0000:00:14.0/usb1"; }
  fs::path devices() const {
    fs::create_directories(sys() / "bus/usb/devices");
    return sys() / "bus/usb/devices";
  }
  static void escrever(const fs::path& f, const std::string& texto) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << texto;
  }
  teste::PortasFalsas portas_;
};

// Written out again rather than read from chipsUSB, so a changed address there fails the test.
const std::string ftdiDriver = "https://ftdichip.com/drivers/vcp-drivers/";
const std::string chDriver = "https://www.wch-ic.com/downloads/CH341SER_EXE.html";

const Aparelho raiz{"usb1",           "1d6b",         "0002", "xHCI Host Controller",
                    "Linux xhci-hcd", "0000:00:14.0", "09",   {{"09", "00", "00", "hub", ""}}};
const Aparelho ftdi{"1-1",  "0403",     "6001", "FT232R USB UART",
                    "FTDI", "A50285BI", "00",   {{"ff", "ff", "ff", "ftdi_sio", "ttyUSB0"}}};
// No driver and no tty: it counts as serial through its vendor and its name, and its status is
// "Error".
const Aparelho ch340{"1-2", "1a86", "7523", "USB Serial", "", "", "ff", {{"ff", "01", "02", "", ""}}};
const Aparelho teclado{
    "1-3",      "046d", "c31c", "USB Keyboard",
    "Logitech", "",     "00",   {{"03", "01", "01", "usbhid", ""}, {"03", "00", "00", "usbhid", ""}}};
// No texts, no driver and an unknown vendor. It must stay in the list under the fallback name,
// because nothing shows that it is not a scale.
const Aparelho semDriver{"1-4", "abcd", "1234", "", "", "", "00", {{"ff", "00", "00", "", ""}}};
const Aparelho mouse{"1-5",      "046d", "c077", "USB Optical Mouse",
                     "Logitech", "",     "00",   {{"03", "01", "02", "usbhid", ""}}};
const Aparelho acm{
    "1-6",     "2341", "0043", "Arduino Uno",
    "Arduino", "8573", "02",   {{"02", "02", "01", "cdc_acm", "ttyACM0"}, {"0a", "00", "00", "cdc_acm", ""}}};
// Its interface is the same as a keyboard's; arriving after the first listing is what sets it
// apart.
const Aparelho balancaTeclado{"1-7", "1c4f", "0002", "USB Scale", "", "", "00", {{"03", "01", "01", "usbhid", ""}}};

class ListaUSB : public ::testing::Test {
 protected:
  // The cache stores times of the clock in use. Resetting after the fake clock goes in, and again
  // before it comes out, keeps a time of one clock from being compared with the other.
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarUSB();
  }
  void TearDown() override {
    reiniciarUSB();
    usarRelogioParaTeste(nullptr);
  }
  std::vector<DispositivoUSB> lista() {
    // Two seconds make any cached list too old, so each call here reads the tree again.
    relogio_.avancar(2s);
    return dispositivosUSB();
  }
  RelogioFalso relogio_;
  ArvoreUSB arvore_;
};

TEST_F(ListaUSB, AdaptadoresTecladoESemDriver) {
  // Rows follow the sysfs names, not the order of plugging in: 1-1, 1-2, 1-4 and 1-6 remain of the
  // seven.
  for (const auto& a : {raiz, ftdi, ch340, teclado, semDriver, mouse, acm}) arvore_.ligar(a);

  const std::vector<DispositivoUSB> esperado{
      {"FT232R USB UART (" + arvore_.dev("ttyUSB0") + ")", true, arvore_.dev("ttyUSB0"), true, "FTDI", ftdiDriver,
       false, false, "0403:6001", "OK"},
      {"USB Serial", false, "", true, "CH340/CH341", chDriver, false, false, "1A86:7523", "Error"},
      {"Aparelho USB sem nome", false, "", false, "", "", false, false, "ABCD:1234", "Error"},
      {"Arduino Uno (" + arvore_.dev("ttyACM0") + ")", true, arvore_.dev("ttyACM0"), true, "", "", false, false,
       "2341:0043", "OK"},
  };
  // The first listing marks nothing as new; hub, keyboard and mouse are left out.
  EXPECT_EQ(lista(), esperado);

  // Plugged in later: a scale that came up as a keyboard, and another mouse.
  arvore_.ligar(balancaTeclado);
  // A new mouse is still dropped: its class is "Mouse", and the exception for new input devices
  // covers "HIDClass" and "Keyboard".
  arvore_.ligar(Aparelho{"1-8", "046d", "c52b", "USB Receiver", "", "", "00", {{"03", "01", "02", "usbhid", ""}}});
  auto l = lista();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[4], (DispositivoUSB{"USB Scale", true, "", false, "", "", true, true, "1C4F:0002", "OK"}));

  // Out and back in: the known adapter is still not new, the scale still is.
  arvore_.tirar("1-1");
  arvore_.tirar("1-7");
  // The adapter without a driver, the unnamed device and the Arduino remain.
  EXPECT_EQ(lista().size(), 3u);
  // The adapter is recognised by its serial number. The scale has none and is known by its socket,
  // 1-7, which was empty at the first listing.
  arvore_.ligar(ftdi);
  arvore_.ligar(balancaTeclado);
  l = lista();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_FALSE(l[0].novo);
  EXPECT_TRUE(l[4].novo);
  EXPECT_TRUE(l[4].teclado);
}

TEST_F(ListaUSB, ListaGuardadaPorDoisSegundos) {
  arvore_.ligar(ftdi);
  ASSERT_EQ(lista().size(), 1u);
  arvore_.ligar(ch340);
  relogio_.avancar(1s);
  EXPECT_EQ(dispositivosUSB().size(), 1u) << "1 s later: the same list";
  // Exactly 2 s after the list was made: the age must be below 2 s for reuse, so the limit itself
  // already brings a new list.
  relogio_.avancar(1s);
  EXPECT_EQ(dispositivosUSB().size(), 2u) << "2 s after it was made: a new one";
}

TEST_F(ListaUSB, RegrasDasLinhas) {
  using L = LinhaDoSistema;
  auto linha = [](std::string nome, std::string status, std::string classe, std::string id) {
    return L{{"FriendlyName", nome}, {"Status", status}, {"Class", classe}, {"InstanceId", id}};
  };
  // An empty first listing (the system did not answer) makes every later device new.
  EXPECT_TRUE(montarDispositivos({}).empty());
  // Eight rows go in and six come out in the same order; the hub and the webcam are dropped, so
  // l[2] is the fifth row and l[3] the sixth.
  auto l = montarDispositivos({
      linha("USB Serial Port (COM7)", "OK", "Ports", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"),
      linha("USB Serial Converter", "ok", "USB", "USB\\VID_0403&PID_6001\\A50285BI"),
      linha("Generic USB Hub", "OK", "USB", "USB\\VID_05E3&PID_0608\\5&1"),
      linha("Integrated Webcam", "OK", "Camera", "USB\\VID_0C45&PID_6713&MI_00\\6&2"),
      linha("Standard Serial over Bluetooth link (COM4)", "OK", "Bluetooth", "BTHENUM\\{0000}"),
      linha("Prolific radio", "OK", "Bluetooth", "USB\\vid_067b&pid_2303\\7&1"),
      linha("USB Input Device", "OK", "HIDClass", "USB\\VID_1C4F&PID_0002\\8&1"),
      linha("", "Unknown", "", "USB\\VID_1234&PID_5678\\9&1"),
  });
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].porta, "COM7");
  EXPECT_EQ(l[0].id, "") << "the FTDI bus joins vendor and product with +";
  EXPECT_EQ(l[0].chip, "");
  EXPECT_TRUE(l[0].serial);
  EXPECT_EQ(l[1].id, "0403:6001");
  EXPECT_EQ(l[1].chip, "FTDI");
  EXPECT_TRUE(l[1].ok);
  EXPECT_EQ(l[2].porta, "COM4") << "a Bluetooth device that names a port stays";
  // The id is in lower case in this row and is raised to upper case before the chip is looked up.
  EXPECT_EQ(l[3].chip, "Prolific PL2303") << "so does one of a known chip";
  // A HIDClass row stays because the empty first listing made it new; in a first listing it would
  // be dropped.
  EXPECT_TRUE(l[4].teclado);
  EXPECT_EQ(l[5].nome, "Aparelho USB sem nome");
  // Any status other than "ok", in either case, means not working, while situacao keeps the text
  // as it came.
  EXPECT_FALSE(l[5].ok);
  EXPECT_EQ(l[5].situacao, "Unknown");
  for (const auto& d : l) EXPECT_TRUE(d.novo) << d.nome;
}

TEST(PortaNoNome, SoNomesDePortaSerial) {
  // A name needs a serial prefix, at least one digit and a closing parenthesis. "(x)" does not end
  // the search, so the port after it is still found.
  struct Caso {
    std::string nome, porta;
  } casos[] = {
      {"USB-SERIAL CH340 (COM3)", "COM3"},
      {"FT232R USB UART (/dev/ttyUSB0)", "/dev/ttyUSB0"},
      {"Arduino (x) (/dev/ttyACM12)", "/dev/ttyACM12"},
      {"Teclado (USB)", ""},
      {"(COM)", ""},
      {"(/etc/passwd)", ""},
      {"sem fim (COM3", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(portaNoNome(c.nome), c.porta) << c.nome;
}

TEST(ChipsUSB, CincoFabricantesEPaginas) {
  EXPECT_EQ(chipsUSB().size(), 5u);
  for (const auto& [vendor, chip] : chipsUSB()) {
    // The lookup takes the first four characters of an id such as "0403:6001", so a key of another
    // length would never match.
    EXPECT_EQ(vendor.size(), 4u);
    EXPECT_TRUE(chip.driver.starts_with("https://")) << vendor;
  }
  EXPECT_EQ(paginasDosDrivers().size(), 5u);
}

}  // namespace
}  // namespace zarvelo
