#!/usr/bin/python3
# A real RTSP camera for tests: Debian's gst-rtsp-server serving a moving test
# pattern (H.264 or H.265) with G.711 audio on a loopback address, with or
# without a password (Digest or Basic). Run with /usr/bin/python3: it needs
# Debian's GObject bindings.
#
#   camera_gst.py --endereco 127.0.0.5 [--porta 0] [--caminho stream1]
#                 [--codec h264|h265|jpeg] [--audio pcma|pcmu|nenhum]
#                 [--usuario U --senha S [--auth digest|basic]]
#                 [--largura 320 --altura 240]
#
# Prints "pronta <porta>" once it listens, then one line "cliente" per RTSP
# connection it accepts and "fechou" when one ends. Ends on SIGTERM.

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def principal():
    a = argparse.ArgumentParser()
    a.add_argument("--endereco", default="127.0.0.1")
    a.add_argument("--porta", type=int, default=0)
    a.add_argument("--caminho", default="stream1")
    a.add_argument("--codec", choices=["h264", "h265", "jpeg"], default="h264")
    a.add_argument("--audio", choices=["pcma", "pcmu", "nenhum"], default="pcma")
    a.add_argument("--usuario")
    a.add_argument("--senha")
    a.add_argument("--auth", choices=["digest", "basic"], default="digest")
    a.add_argument("--quadros", type=int, default=15, help="frames a second")
    a.add_argument("--largura", type=int, default=320)
    a.add_argument("--altura", type=int, default=240)
    o = a.parse_args()

    Gst.init(None)
    if o.codec == "h264":
        # One encoder thread, so one slice a picture on any machine: left to
        # itself x264 cuts a slice per thread, and the payloader puts the
        # parameter sets before each slice, which a decoder reads as the start
        # of a new picture.
        video = ("x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=%d bitrate=300 ! "
                 "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1" % o.quadros)
    elif o.codec == "jpeg":
        # Motion JPEG over RTP: a camera the program's own client does not read.
        video = "videoconvert ! video/x-raw,format=I420 ! jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26"
    else:
        video = ("x265enc tune=zerolatency speed-preset=ultrafast key-int-max=%d bitrate=300 ! "
                 "rtph265pay name=pay0 pt=97 config-interval=-1" % o.quadros)
    lanes = ["videotestsrc is-live=true pattern=ball ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! %s"
             % (o.largura, o.altura, o.quadros, video)]
    if o.audio == "pcma":
        lanes.append("audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc ! "
                     "rtppcmapay name=pay1 pt=8")
    elif o.audio == "pcmu":
        lanes.append("audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
                     "rtppcmupay name=pay1 pt=0")

    servidor = GstRtspServer.RTSPServer()
    servidor.set_address(o.endereco)
    servidor.set_service(str(o.porta))
    fabrica = GstRtspServer.RTSPMediaFactory()
    fabrica.set_launch("( " + " ".join(lanes) + " )")
    fabrica.set_shared(True)
    # TCP only, like the program asks for.
    fabrica.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    if o.usuario is not None:
        auth = GstRtspServer.RTSPAuth()
        ficha = GstRtspServer.RTSPToken()
        ficha.set_string("media.factory.role", "camera")
        if o.auth == "digest":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(o.usuario, o.senha or "", ficha)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(o.usuario, o.senha or ""), ficha)
        servidor.set_auth(auth)
        # Even a good password needs a role allowed on the factory.
        permissoes = GstRtspServer.RTSPPermissions()
        permissoes.add_role_from_structure(Gst.Structure.from_string(
            "camera, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
        fabrica.set_permissions(permissoes)

    servidor.get_mount_points().add_factory("/" + o.caminho, fabrica)

    def conectou(_servidor, cliente):
        print("cliente", flush=True)
        cliente.connect("closed", lambda _c: print("fechou", flush=True))

    servidor.connect("client-connected", conectou)
    if servidor.attach(None) == 0:
        print("erro: não consegui ouvir", flush=True)
        sys.exit(1)
    laco = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, laco.quit)
    print("pronta", servidor.get_bound_port(), flush=True)
    laco.run()


if __name__ == "__main__":
    principal()
