/*
 * Runs a real broker process for as long as the object lives. The constructor goes step by step,
 * each needing the files of the one before: a temporary folder, certificate and key, password
 * file, configuration, then the process, polled until a connection succeeds. An early return
 * leaves pronto() false, so a test checks that before it uses the port.
 */
#include "testing/mosquitto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/tomada.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

using namespace std::chrono_literals;

namespace {
const char* const mosquittoExe = "/usr/sbin/mosquitto";
const char* const senhasExe = "/usr/bin/mosquitto_passwd";
}  // namespace

Mosquitto::Mosquitto(const std::string& cn, const std::string& usuario, const std::string& senha)
    : cert_(std::make_unique<Certificado>(cn, "Oficina", "IP:127.0.0.1")) {
  std::string modelo = ::testing::TempDir() + "mosquitto-XXXXXX";
  // mkdtemp writes the real name over the X's in place. On failure pasta_ stays empty and the
  // destructor removes nothing.
  if (!mkdtemp(modelo.data())) return;
  pasta_ = modelo;
  ::chmod(pasta_.c_str(), 0755);  // the broker may read as another user
  const std::string certificado = pasta_ + "/certificado.pem", chave = pasta_ + "/chave.pem";
  std::filesystem::rename(cert_->gravar(), certificado);
  std::filesystem::rename(cert_->gravarChave(), chave);
  const std::string senhas = pasta_ + "/senhas";
  {
    // -b takes the password from the arguments, so the tool does not prompt; -c creates the file.
    Processo p(senhasExe, {"-b", "-c", senhas, usuario, senha}, {}, pasta_ + "/senhas.saida");
    if (p.esperar(10s) != 0) return;
  }
  ::chmod(senhas.c_str(), 0644);
  saida_ = pasta_ + "/mosquitto.saida";
  // A port that was free a moment ago can be taken meanwhile: a few tries.
  for (int tentativa = 0; tentativa < 3 && !pronto_; ++tentativa) {
    porta_ = portaLivre();
    const std::string conf = pasta_ + "/mosquitto.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // broker reads it.
    std::ofstream(conf) << "per_listener_settings false\n"
                        << "allow_anonymous false\n"
                        << "password_file " << senhas << "\n"
                        << "persistence false\n"
                        << (::geteuid() == 0 ? "user root\n" : "") << "log_dest stdout\n"
                        << "listener " << porta_ << " 127.0.0.1\n"
                        << "certfile " << certificado << "\n"
                        << "keyfile " << chave << "\n";
    processo_ = std::make_unique<Processo>(mosquittoExe, std::vector<std::string>{"-c", conf},
                                           std::map<std::string, std::string>{}, saida_);
    const auto fim = std::chrono::steady_clock::now() + 10s;
    // A broker that exits early ends this wait at once, and the next try picks another port.
    while (std::chrono::steady_clock::now() < fim && processo_->rodando()) {
      if (discar("127.0.0.1", porta_, Prazo::em(200ms))) {
        pronto_ = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!pronto_) processo_.reset();
  }
}

Mosquitto::~Mosquitto() {
  processo_.reset();
  if (!pasta_.empty()) {
    std::error_code e;
    std::filesystem::remove_all(pasta_, e);
  }
}

std::string Mosquitto::registro() const {
  std::ifstream f(saida_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace zarvelo::teste
