#!/usr/bin/env bash
# The network test bed: a small LAN of network namespaces with fake devices,
# in which the network probes are tested. Nothing of it touches the machine's
# own network: every device, the router and the prober live in namespaces of
# their own, joined by veth pairs to a bridge inside the router's namespace.
#
#   testing/bancada-de-rede.sh COMMAND [ARGS...]
#
# runs COMMAND in the prober's namespace with ZARVELO_BANCADA set to a folder
# that holds the fakes' logs, then tears everything down whatever happened.
# Needs root; without it (or without ip, dnsmasq, python3, openssl) it says why
# and exits 77, which ctest reports as skipped.
#
# The LAN 10.77.0.0/24:
#   .1   roteador    bridge, dnsmasq (names and reverse names of the devices)
#   .10  sonda       where COMMAND runs; resolver .1, default route via .1;
#                    also .70, free for the fakes a test starts itself
#   .20  impressora  B8:27:EB:12:34:56; HTTP 80 and 7125; mDNS k1max-4a2b.local
#                    with a Moonraker service
#   .30  camera      04:03:12:AB:CD:EF; HTTP 80 (password), UPnP description on
#                    49152, SSDP (two answers), TLS 443, SSH 22, FTP 21,
#                    and RTSP 554 with 2020 open
#   .40  computador  02:00:00:00:00:40; NetBIOS OFICINA-PC, Telnet 23 with
#                    accented letters, SSDP whose LOCATION points at .20; it
#                    also answers the printer discovery on UDP 3000 for .60
#   .50  bambu       TLS 8883 whose certificate names serial 01P00A123456789,
#                    and a Moonraker answer on 7125 that must not count
#   .51  moonraker   HTTP 7125 that asks for the API key (401)
#   .52  flashforge  the 8899 command port (M115) and 8898
#   .53  octoprint   HTTP 80 with the OctoPrint page "Casa [OctoPrint]"
#   .54  creality    WebSocket 9999 telling model K1C and host k1c-oficina
set -uo pipefail

pular() {
  echo "bancada-de-rede: skipped: $*"
  exit 77
}
[ "$#" -ge 1 ] || { echo "uso: $0 COMMAND [ARGS...]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || pular "needs root to build network namespaces"
for p in ip dnsmasq openssl; do command -v "$p" >/dev/null 2>&1 || pular "$p is not installed"; done
PY=/usr/bin/python3
[ -x "$PY" ] || pular "$PY is not installed"

aqui="$(cd "$(dirname "$0")" && pwd)"
falso="$aqui/aparelho_falso.py"
id="zv$$"
R="${id}r" S="${id}s" I="${id}i" C="${id}c" P="${id}p"
B="${id}b" K="${id}k" F="${id}f" O="${id}o" W="${id}w"
pasta="$(mktemp -d /tmp/bancada-de-rede.XXXXXX)"
chmod 755 "$pasta"  # dnsmasq writes its log as nobody
pids=()

desmontar() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "$S" "$I" "$C" "$P" "$B" "$K" "$F" "$O" "$W" "$R"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$S" "$pasta"
  rmdir /etc/netns 2>/dev/null
  return 0
}
trap desmontar EXIT
trap 'exit 130' INT TERM HUP

falhar() {
  echo "bancada-de-rede: $*" >&2
  for f in "$pasta"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
  exit 1
}

# --- the LAN ------------------------------------------------------------------
ip netns add "$R" || falhar "cannot create namespaces"
ip -n "$R" link set lo up
ip -n "$R" link add br0 type bridge mcast_snooping 0
ip -n "$R" addr add 10.77.0.1/24 dev br0
ip -n "$R" link set br0 up

# ligar NAMESPACE HOST-NUMBER MAC
ligar() {
  local ns="$1" n="$2" mac="$3"
  ip netns add "$ns" || falhar "cannot create $ns"
  ip -n "$ns" link set lo up
  ip link add eth0 netns "$ns" address "$mac" type veth peer name "v$n" netns "$R" || falhar "veth for $ns"
  ip -n "$R" link set "v$n" master br0
  ip -n "$R" link set "v$n" up
  ip -n "$ns" addr add "10.77.0.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 10.77.0.1
}
ligar "$S" 10 02:00:00:00:00:10
# A second address of the prober, where a test's own fakes play devices on their fixed ports.
ip -n "$S" addr add 10.77.0.70/24 dev eth0
ligar "$I" 20 b8:27:eb:12:34:56
ligar "$C" 30 04:03:12:ab:cd:ef
ligar "$P" 40 02:00:00:00:00:40
ligar "$B" 50 02:00:00:00:00:50
ligar "$K" 51 02:00:00:00:00:51
ligar "$F" 52 02:00:00:00:00:52
ligar "$O" 53 02:00:00:00:00:53
ligar "$W" 54 02:00:00:00:00:54

# The prober asks the router for names, through the file `ip netns exec` shows it.
mkdir -p "/etc/netns/$S"
echo "nameserver 10.77.0.1" >"/etc/netns/$S/resolv.conf"

# --- services -----------------------------------------------------------------
# rodar NAMESPACE NAME ARGS...: one fake in the background, waited for below.
rodar() {
  local ns="$1" nome="$2"
  shift 2
  ip netns exec "$ns" "$PY" "$falso" "$@" --pronto "$pasta/$nome.pronto" >"$pasta/$nome.out" 2>"$pasta/$nome.err" &
  pids+=($!)
  esperados+=("$nome")
}
esperados=()

ip netns exec "$R" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
  --bind-interfaces --listen-address=10.77.0.1 --port=53 --pid-file= --log-facility="$pasta/dnsmasq.log" \
  --host-record=impressora.oficina.lan,10.77.0.20 --host-record=camera.oficina.lan,10.77.0.30 \
  2>"$pasta/dnsmasq.err" &
pids+=($!)

cat >"$pasta/impressora.json" <<'EOF'
{
  "/": {"status": 200, "cabecalhos": {"Server": "nginx/1.22.1", "Content-Type": "text/html"},
        "corpo": "<!doctype html><html><head><TITLE>\n   Mainsail\n   K1 Max\n</TITLE></head><body>oi</body></html>"},
  "/printer/info": {"status": 200, "cabecalhos": {"Content-Type": "application/json"},
        "corpo": "{\"result\": {\"state\": \"ready\", \"klippy_connected\": true, \"hostname\": \"k1max-4a2b\", \"cpu\": [1, 2]}}"},
  "/server/info": {"status": 200, "corpo": "  {\"result\": {\"klippy_state\": \"ready\", \"api_version\": [1, 5, 0], \"n\": 0.5}}\n"},
  "/api/version": {"status": 403, "corpo": "<html>Forbidden</html>"},
  "/info": {"status": 200, "corpo": "<html>not json</html>"},
  "/api/v1/status": {"status": 503, "corpo": "{\"busy\": true}"},
  "/grande": {"status": 200, "corpo": "0123456789abcdef", "repetir": 8192},
  "/roubo.xml": {"status": 200, "corpo": "<?xml version=\"1.0\"?><root><device><friendlyName>Roubado</friendlyName></device></root>"}
}
EOF
cat >"$pasta/camera.json" <<'EOF'
{
  "/": {"status": 401, "cabecalhos": {"WWW-Authenticate": "Digest realm=\"IPCamera\", nonce=\"abc\""}, "corpo": ""},
  "/description.xml": {"status": 404, "corpo": "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major></specVersion><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Câmera da Oficina</friendlyName><manufacturer>Fabricante   Teste</manufacturer><modelName>IPC-1</modelName><serialNumber>SN-0042</serialNumber></device></root>"}
}
EOF
cat >"$pasta/computador.json" <<'EOF'
{ "/": {"status": 302, "cabecalhos": {"Location": "/login.html?volta=1"}, "corpo": ""} }
EOF

# The camera's certificate, issued by a test CA of our own.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=CA Teste Zarvelo" \
  -keyout "$pasta/ca.key" -out "$pasta/ca.crt" 2>"$pasta/openssl.err" || falhar "openssl CA"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=camera-oficina/O=Oficina Teste/O=Segunda Org" \
  -keyout "$pasta/camera.key" -out "$pasta/camera.csr" 2>>"$pasta/openssl.err" || falhar "openssl request"
openssl x509 -req -in "$pasta/camera.csr" -CA "$pasta/ca.crt" -CAkey "$pasta/ca.key" -CAcreateserial -days 2 \
  -out "$pasta/camera.crt" 2>>"$pasta/openssl.err" || falhar "openssl certificate"

# The Bambu printer's certificate names its serial, as the printers' own do.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=01P00A123456789" \
  -keyout "$pasta/bambu.key" -out "$pasta/bambu.crt" 2>>"$pasta/openssl.err" || falhar "openssl Bambu"
cat >"$pasta/bambu.json" <<'EOF'
{ "/printer/info": {"status": 200, "corpo": "{\"result\": {\"state\": \"ready\", \"hostname\": \"nao-e-klipper\"}}"} }
EOF
cat >"$pasta/moonraker.json" <<'EOF'
{ "/printer/info": {"status": 401, "corpo": "{\"error\": {\"code\": 401}}"} }
EOF
cat >"$pasta/octoprint.json" <<'EOF'
{ "/": {"status": 200, "cabecalhos": {"Content-Type": "text/html"},
        "corpo": "<html><head><title> Casa [OctoPrint] </title></head><body>OctoPrint</body></html>"} }
EOF

hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

rodar "$I" impressora-80 http --porta 80 --rotas "$pasta/impressora.json" --log "$pasta/impressora-http.log"
rodar "$I" impressora-7125 http --porta 7125 --rotas "$pasta/impressora.json" --log "$pasta/impressora-http.log"
rodar "$I" impressora-mdns mdns --ip 10.77.0.20 --nome k1max-4a2b --servico Printer._moonraker._tcp.local. \
  --alvo k1max-4a2b.local. --porta-servico 7125 --txt a=1 --txt b=2

rodar "$C" camera-80 http --porta 80 --rotas "$pasta/camera.json"
rodar "$C" camera-49152 http --porta 49152 --rotas "$pasta/camera.json"
rodar "$C" camera-ssdp ssdp \
  --resposta 'HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://10.77.0.30:49152/description.xml\r\nserver :  Linux/4.9 UPnP/1.0 IPCamera/1.0  \r\nST: upnp:rootdevice\r\n\r\n' \
  --resposta 'HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.30:49152/outra.xml\r\nSERVER: Outro/2.0\r\n\r\n'
rodar "$C" camera-443 tls --porta 443 --cert "$pasta/camera.crt" --chave "$pasta/camera.key"
rodar "$C" camera-22 banner --porta 22 --texto "$(hex $'SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nresto que nao conta\n')"
rodar "$C" camera-21 banner --porta 21 --texto "$(hex $'220 (vsFTPd 3.0.3)\r\n')"

rodar "$P" computador-netbios netbios --nome OFICINA-PC
rodar "$P" computador-80 http --porta 80 --rotas "$pasta/computador.json"
rodar "$P" computador-23 banner --porta 23 --texto "$(hex $'Bem-vindo ao roteador da oficina, a\xc3\xa7a\xc3\xad\r\n')"
rodar "$P" computador-22 banner --porta 22 --texto ""
rodar "$P" computador-ssdp ssdp \
  --resposta 'HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.20/roubo.xml\r\nSERVER: Intruso/1.0\r\n\r\n'

rodar "$C" camera-554 banner --porta 554 --texto ""
rodar "$C" camera-2020 banner --porta 2020 --texto ""
rodar "$P" computador-sdcp sdcp \
  --resposta '{"Id": "a", "Data": {"Name": "Centauri da Oficina", "MachineName": "Centauri Carbon", "MainboardIP": "10.77.0.60", "MainboardID": "ELG0001"}}' \
  --resposta 'isto nao e json' \
  --resposta '{"Data": {"Name": "Outra", "MainboardIP": "10.77.0.60"}}'

rodar "$B" bambu-8883 tls --porta 8883 --cert "$pasta/bambu.crt" --chave "$pasta/bambu.key"
rodar "$B" bambu-7125 http --porta 7125 --rotas "$pasta/bambu.json"
rodar "$K" moonraker-7125 http --porta 7125 --rotas "$pasta/moonraker.json"
rodar "$F" flashforge-8899 m115 --porta 8899 --texto "$(hex $'CMD M115 Received.\r\nMachine Type: Flashforge Adventurer 5M\r\nMachine Name: AD5M Oficina\r\nFirmware: v2.7.5\r\nSN: SNMOMC9900728\r\nok\r\n')"
rodar "$F" flashforge-8898 banner --porta 8898 --texto ""
rodar "$O" octoprint-80 http --porta 80 --rotas "$pasta/octoprint.json"
rodar "$W" creality-9999 ws --porta 9999 --resposta '{"model": "K1C"}' --resposta '{"hostname": "k1c-oficina", "x": 1}'

for n in "${esperados[@]}"; do
  for _ in $(seq 100); do [ -f "$pasta/$n.pronto" ] && break; sleep 0.05; done
  [ -f "$pasta/$n.pronto" ] || falhar "the fake $n did not start"
done
for _ in $(seq 100); do grep -q 'started' "$pasta/dnsmasq.log" 2>/dev/null && break; sleep 0.05; done

# --- the command --------------------------------------------------------------
ip netns exec "$S" env ZARVELO_BANCADA="$pasta" "$@"
rc=$?
[ "$rc" -eq 0 ] || for f in "$pasta"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
exit "$rc"
