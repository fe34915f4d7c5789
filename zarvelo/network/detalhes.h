#pragma once
// A closer look at the ports a device left open: each web page (status,
// title, server, redirect, password request), the known printer and UPnP
// paths, summarised, the certificate of each TLS port and the first line of
// FTP, SSH and Telnet. What is seen becomes the device's labelled facts.
//
// Also the HTTP fetch of every device probe and the one rule that shortens
// texts for the facts.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/network/achada.h"

namespace zarvelo {

// The facts of a device's open ports, sorted by label. Never fails: a device
// with nothing to tell gets an empty list. Every probe runs on the network
// probe pool, all at once; the page probes share a 12 s limit taken from
// `prazo`.
std::vector<Fato> coletarDetalhes(const Prazo& prazo, const std::string& ip, const std::set<int>& portasAbertas);

// One GET of `url` for a device probe: User-Agent "Zarvelo", no proxy, no
// certificate check, no redirect followed (a 3xx comes back with its
// Location), 3 s for everything and at most 32,768 bytes of the body; a body
// that breaks off keeps what came. `prazo` can end it sooner.
Resultado<RespostaHttp> olharHTTP(const Prazo& prazo, const std::string& url);

// White space runs (Unicode's included) become single blanks, the ends are
// trimmed, and a result over `n` bytes keeps its first `n` bytes, cut back to
// a character boundary, followed by "…". The result is always valid UTF-8.
std::string textoCurto(std::string_view texto, size_t n);

// A one-line summary of a body: the JSON's scalar leaves as path=value
// (object keys sorted, arrays skipped, at most 24 items, joined by " · "), or
// the text shortened to 160 bytes when it is not JSON.
std::string resumoJSON(std::string_view texto);

// The single probes, each giving its one fact or none. `prazo` bounds every
// one of them: the page probe's fetches, and the TLS and banner probes' own
// 3 s; a probe whose `prazo` is over does not start.
std::vector<Fato> sondarPagina(const Prazo& prazo, const std::string& ip, int porta);
std::optional<Fato> sondarTLS(const Prazo& prazo, const std::string& ip, int porta);
std::optional<Fato> sondarBanner(const Prazo& prazo, const std::string& ip, int porta);

// The first page title of an HTML body, or empty (over 120 characters: none).
std::string tituloDaPagina(std::string_view corpo);
// The banner's value: its first line in printable ASCII only.
std::string textoDoBanner(std::string_view recebido);

// What the TLS fact says of a certificate.
std::string valorDoCertificado(const CertificadoTls& c);

}  // namespace zarvelo
