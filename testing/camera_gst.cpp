#include "testing/camera_gst.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/ambiente.h"

namespace zarvelo::teste {

namespace {
int contar(const std::string& texto, const std::string& linha) {
  std::istringstream in(texto);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == linha;
  return n;
}
}  // namespace

CameraGst::CameraGst(Opcoes o) : o_(std::move(o)) {
  static int seq = 0;
  arquivo_ = (std::filesystem::temp_directory_path() /
              ("camera-gst-" + std::to_string(::getpid()) + "-" + std::to_string(++seq) + ".txt"))
                 .string();
  std::string script = (std::filesystem::path(fontes()) / "testing" / "camera_gst.py").string();
  std::vector<std::string> args = {script,    "--endereco", o_.endereco, "--caminho", o_.caminho,
                                   "--codec", o_.codec,     "--audio",   o_.audio};
  if (o_.largura != 320 || o_.altura != 240)
    args.insert(args.end(), {"--largura", std::to_string(o_.largura), "--altura", std::to_string(o_.altura)});
  if (!o_.usuario.empty()) args.insert(args.end(), {"--usuario", o_.usuario, "--senha", o_.senha, "--auth", o_.auth});
  // Debian's interpreter: it has the GObject bindings.
  p_ = std::make_unique<Processo>("/usr/bin/python3", args, std::map<std::string, std::string>{}, arquivo_);
  const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < fim && p_->rodando()) {
    std::istringstream in(saida());
    for (std::string l; std::getline(in, l);)
      if (l.rfind("pronta ", 0) == 0) porta_ = std::stoi(l.substr(7));
    if (porta_ > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CameraGst::~CameraGst() {
  p_.reset();
  std::filesystem::remove(arquivo_);
}

std::string CameraGst::url(const std::string& credenciais) const {
  return "rtsp://" + (credenciais.empty() ? "" : credenciais + "@") + o_.endereco + ":" + std::to_string(porta_) + "/" +
         o_.caminho;
}

std::string CameraGst::saida() const {
  std::ifstream f(arquivo_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int CameraGst::conexoes() const { return contar(saida(), "cliente"); }
int CameraGst::abertas() const {
  std::string s = saida();
  return contar(s, "cliente") - contar(s, "fechou");
}

CameraCfg cameraDoGst(const CameraGst& gst, const std::string& chave, int girar) {
  CameraCfg c;
  c.chave = chave;
  c.nome = "Câmera " + chave;
  c.ip = gst.endereco();
  c.porta = gst.porta();
  c.girar = girar;
  return c;
}

}  // namespace zarvelo::teste
