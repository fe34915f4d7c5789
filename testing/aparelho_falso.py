#!/usr/bin/python3
"""Fake network devices for the network test bed (testing/bancada-de-rede.sh).

Each run plays one service of one device, inside that device's network
namespace, and writes the file given by --pronto once it listens:

  http     --porta P --rotas FILE.json [--log FILE]   pages with fixed answers
  banner   --porta P --texto HEX                      sends bytes on connect
  tls      --porta P --cert FILE --chave FILE         TLS handshake, then silence
  mdns     --ip A --nome N --servico S --alvo T --porta-servico P [--txt K=V]...
  ssdp     --resposta TEXT [--resposta TEXT]...       answers each M-SEARCH
  netbios  --nome N                                   node-status answers
  m115     --porta P --texto HEX                      printer commands by line; HEX answers ~M115
  sdcp     --resposta TEXT [--resposta TEXT]...       answers each discovery datagram on UDP 3000
  ws       --porta P --resposta TEXT [...]            WebSocket that sends each text after opening

The DNS and NetBIOS answers are written here by hand, independently of the
program's own codec, so that the tests read bytes the program did not make.
Standard library only; run with Debian's /usr/bin/python3.
"""

import argparse
import base64
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import struct
import sys
import threading


def pronto(caminho):
    if caminho:
        with open(caminho, "w") as f:
            f.write("ok\n")


# ---- HTTP ------------------------------------------------------------------


def servir_http(a):
    with open(a.rotas) as f:
        rotas = json.load(f)
    trava = threading.Lock()

    class Pagina(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if a.log:
                with trava, open(a.log, "a") as f:
                    f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))
            r = rotas.get(self.path, {"status": 404, "corpo": "nada aqui"})
            corpo = r.get("corpo", "").encode("utf-8")
            if "repetir" in r:
                corpo = corpo * int(r["repetir"])
            self.send_response_only(r.get("status", 200))
            for k, v in r.get("cabecalhos", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(corpo)))
            self.end_headers()
            self.wfile.write(corpo)

    class Servidor(http.server.ThreadingHTTPServer):
        allow_reuse_address = True
        daemon_threads = True

    s = Servidor(("0.0.0.0", a.porta), Pagina)
    pronto(a.pronto)
    s.serve_forever()


# ---- TCP banners and TLS ---------------------------------------------------


class ServidorTcp(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def servir_banner(a):
    texto = bytes.fromhex(a.texto)

    class Banner(socketserver.BaseRequestHandler):
        def handle(self):
            if texto:
                self.request.sendall(texto)
            self.request.settimeout(10)
            try:
                self.request.recv(1)
            except OSError:
                pass

    s = ServidorTcp(("0.0.0.0", a.porta), Banner)
    pronto(a.pronto)
    s.serve_forever()


def servir_tls(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.chave)

    class Tls(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                with ctx.wrap_socket(self.request, server_side=True) as t:
                    t.recv(1)
            except (OSError, ssl.SSLError):
                pass

    s = ServidorTcp(("0.0.0.0", a.porta), Tls)
    pronto(a.pronto)
    s.serve_forever()


# ---- DNS by hand -------------------------------------------------------------


class Escrita:
    """A DNS message writer with name compression."""

    def __init__(self, ident, flags):
        self.b = bytearray(struct.pack(">HHHHHH", ident, flags, 0, 0, 0, 0))
        self.vistos = {}

    def nome(self, texto, comprimir=True):
        rotulos = [r for r in texto.rstrip(".").split(".") if r]
        for i in range(len(rotulos)):
            sufixo = ".".join(rotulos[i:]).lower()
            if comprimir and sufixo in self.vistos:
                self.b += struct.pack(">H", 0xC000 | self.vistos[sufixo])
                return
            if len(self.b) < 0x3FFF:
                self.vistos[sufixo] = len(self.b)
            r = rotulos[i].encode("utf-8")
            self.b += bytes([len(r)]) + r
        self.b += b"\x00"

    def contar(self, secao):
        pos = 6 + 2 * secao  # 0 answers, 1 authority, 2 additional
        n = struct.unpack_from(">H", self.b, pos)[0]
        struct.pack_into(">H", self.b, pos, n + 1)

    def registro(self, secao, nome, tipo, dados_fn, classe=0x8001, ttl=120):
        self.nome(nome)
        self.b += struct.pack(">HHI", tipo, classe, ttl)
        lugar = len(self.b)
        self.b += b"\x00\x00"
        dados_fn()
        struct.pack_into(">H", self.b, lugar, len(self.b) - lugar - 2)
        self.contar(secao)


def ler_nome(b, pos):
    rotulos, saltou, fim = [], False, pos
    for _ in range(128):
        n = b[pos]
        if n == 0:
            pos += 1
            break
        if n & 0xC0 == 0xC0:
            if not saltou:
                fim = pos + 2
            saltou = True
            pos = ((n & 0x3F) << 8) | b[pos + 1]
            continue
        rotulos.append(b[pos + 1:pos + 1 + n].decode("utf-8", "replace"))
        pos += 1 + n
    return ".".join(rotulos) + ".", (fim if saltou else pos)


def perguntas_de(b):
    ident, _flags, qd = struct.unpack_from(">HHH", b, 0)
    pos, r = 12, []
    for _ in range(qd):
        nome, pos = ler_nome(b, pos)
        tipo, classe = struct.unpack_from(">HH", b, pos)
        pos += 4
        r.append((nome.lower(), tipo, classe))
    return ident, r


def servir_mdns(a):
    octetos = a.ip.split(".")
    reverso = ".".join(reversed(octetos)) + ".in-addr.arpa."
    anfitriao = a.nome + ".local."
    tipo_servico = a.servico.split(".", 1)[1]  # Printer._moonraker._tcp.local. -> _moonraker._tcp.local.

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton(a.ip))
    pronto(a.pronto)
    while True:
        dados, de = s.recvfrom(9000)
        try:
            ident, perguntas = perguntas_de(dados)
        except (IndexError, struct.error):
            continue
        e = Escrita(ident if de[1] != 5353 else 0, 0x8400)
        respondeu = False
        for nome, tipo, _ in perguntas:
            if tipo != 12:
                continue
            if nome == reverso:
                e.registro(0, reverso, 12, lambda: e.nome(anfitriao))
                respondeu = True
            elif nome == tipo_servico.lower() or nome == "_services._dns-sd._udp.local.":
                e.registro(0, tipo_servico, 12, lambda: e.nome(a.servico))
                respondeu = True
        if not respondeu:
            continue
        # What a printer's responder adds: the service's place, its texts and address,
        # and the same pointer again, which a reader must count once.
        def srv():
            e.b += struct.pack(">HHH", 0, 0, a.porta_servico)
            e.nome(a.alvo, comprimir=False)

        def txt():
            for t in a.txt:
                bt = t.encode("utf-8")
                e.b += bytes([len(bt)]) + bt

        e.registro(2, a.servico, 33, srv)
        e.registro(2, a.servico, 16, txt)
        e.registro(2, anfitriao, 1, lambda: e.b.extend(socket.inet_aton(a.ip)))
        e.registro(2, tipo_servico, 12, lambda: e.nome(a.servico))
        s.sendto(bytes(e.b), de)


# ---- SSDP and NetBIOS ----------------------------------------------------------


def servir_ssdp(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton("0.0.0.0"))
    pronto(a.pronto)
    while True:
        dados, de = s.recvfrom(4096)
        if not dados.startswith(b"M-SEARCH * HTTP/1.1\r\n") or b'MAN: "ssdp:discover"' not in dados:
            continue
        for r in a.resposta:
            s.sendto(r.encode("utf-8").decode("unicode_escape").encode("latin-1"), de)


def servir_netbios(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 137))
    pronto(a.pronto)
    nome = a.nome.encode("ascii")[:15].ljust(15, b" ")
    while True:
        dados, de = s.recvfrom(1024)
        if len(dados) < 50 or dados[46:48] != b"\x00\x21":
            continue
        # Header, the question's name, NBSTAT IN, TTL 0, then the name table:
        # its count, and each entry of 15 name bytes, a suffix and two flag bytes.
        tabela = bytes([2]) + nome + b"\x00\x04\x00" + b"OFICINA".ljust(15, b" ") + b"\x00\x84\x00"
        tabela += b"\x02\x00\x00\x00\x00\x01" + b"\x00" * 40  # the unit id and statistics
        corpo = struct.pack(">HHHHHH", struct.unpack_from(">H", dados)[0], 0x8400, 0, 1, 0, 0)
        corpo += dados[12:46] + b"\x00\x21\x00\x01" + struct.pack(">IH", 0, len(tabela)) + tabela
        s.sendto(corpo, de)


# ---- printer protocols ---------------------------------------------------------


def servir_m115(a):
    m115 = bytes.fromhex(a.texto)

    class Linhas(socketserver.StreamRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                for linha in self.rfile:
                    cmd = linha.strip()
                    if cmd.startswith(b"~M601"):
                        self.wfile.write(b"CMD M601 Received.\r\nControl Success.\r\nok\r\n")
                    elif cmd.startswith(b"~M115"):
                        self.wfile.write(m115)
                    elif cmd.startswith(b"~M602"):
                        self.wfile.write(b"CMD M602 Received.\r\nok\r\n")
            except OSError:
                pass

    s = ServidorTcp(("0.0.0.0", a.porta), Linhas)
    pronto(a.pronto)
    s.serve_forever()


def servir_sdcp(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 3000))
    pronto(a.pronto)
    while True:
        dados, de = s.recvfrom(1024)
        if dados != b"M99999":
            continue
        for r in a.resposta:
            s.sendto(r.encode("utf-8"), de)


def servir_ws(a):
    guid = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    class Ws(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.settimeout(10)
            try:
                cabeca = b""
                while b"\r\n\r\n" not in cabeca:
                    pedaco = self.request.recv(4096)
                    if not pedaco:
                        return
                    cabeca += pedaco
                chave = b""
                for linha in cabeca.split(b"\r\n"):
                    if linha.lower().startswith(b"sec-websocket-key:"):
                        chave = linha.split(b":", 1)[1].strip()
                aceite = base64.b64encode(hashlib.sha1(chave + guid).digest())
                self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + aceite + b"\r\n\r\n")
                for r in a.resposta:
                    b = r.encode("utf-8")
                    tamanho = bytes([len(b)]) if len(b) < 126 else bytes([126]) + struct.pack(">H", len(b))
                    self.request.sendall(b"\x81" + tamanho + b)
                self.request.recv(1)
            except OSError:
                pass

    s = ServidorTcp(("0.0.0.0", a.porta), Ws)
    pronto(a.pronto)
    s.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("papel", choices=["http", "banner", "tls", "mdns", "ssdp", "netbios", "m115", "sdcp", "ws"])
    p.add_argument("--pronto")
    p.add_argument("--porta", type=int)
    p.add_argument("--rotas")
    p.add_argument("--log")
    p.add_argument("--texto", default="")
    p.add_argument("--cert")
    p.add_argument("--chave")
    p.add_argument("--ip")
    p.add_argument("--nome")
    p.add_argument("--servico")
    p.add_argument("--alvo")
    p.add_argument("--porta-servico", type=int, dest="porta_servico")
    p.add_argument("--txt", action="append", default=[])
    p.add_argument("--resposta", action="append", default=[])
    a = p.parse_args()
    {"http": servir_http, "banner": servir_banner, "tls": servir_tls, "mdns": servir_mdns,
     "ssdp": servir_ssdp, "netbios": servir_netbios, "m115": servir_m115, "sdcp": servir_sdcp,
     "ws": servir_ws}[a.papel](a)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
