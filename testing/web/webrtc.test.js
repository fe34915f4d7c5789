"use strict";
// Live view over WebRTC in Debian's chromium, as the portal's viewer: the
// page's offer goes through the fake portal's poll to the real farm server
// (webrtc_de_teste, with the real RTSP test camera), the answer comes back the
// same way and the camera's video plays in the page; and the page's microphone
// (chromium's fake device) talks through a fake Tapo camera.
//
// Chromium offers host candidates only on the interface of the default route,
// so everything runs inside a network namespace of its own, whose only way
// out is a veth pair that ends inside it: no packet can leave the machine.
// No STUN server is given to either side.
const test = require("node:test");
const assert = require("node:assert");
const { spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { abrirChromium, abrirPorLinhas, esperar } = require("./agente");

const dentro = process.env.ZARVELO_REDE_PROPRIA === "1";

// The namespace: loopback, and a veth pair with the default route through it.
const rede = [
  "set -e",
  "ip link set lo up",
  "ip link add zv0 type veth peer name zv1",
  "ip addr add 10.203.0.1/24 dev zv0",
  "ip addr add 10.203.0.2/24 dev zv1",
  "ip link set zv0 up",
  "ip link set zv1 up",
  "ip route add default via 10.203.0.2 dev zv0",
  "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 2>/dev/null || true",
  'exec "$@"',
].join("\n");

if (!dentro) {
  test("WebRTC no chromium, numa rede só do teste", (t) => {
    if (!process.env.ZARVELO_WEBRTC_DE_TESTE) return t.skip("ZARVELO_WEBRTC_DE_TESTE não foi dado");
    const raiz = process.getuid && process.getuid() === 0 ? ["-n"] : ["-r", "-n"];
    const pode = spawnSync("unshare", [...raiz, "true"]);
    if (pode.status !== 0) return t.skip("não dá para criar uma rede própria (unshare -n) aqui");
    // A test run of its own: the outer runner's context would make it report to us in its own form.
    const env = { ...process.env, ZARVELO_REDE_PROPRIA: "1", ZARVELO_STUN: "" };
    delete env.NODE_TEST_CONTEXT;
    const r = spawnSync("unshare", [...raiz, "--", "bash", "-c", rede, "rede", process.execPath, "--test", __filename], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
      timeout: 240000,
      maxBuffer: 16 * 1024 * 1024,
    });
    const saida = String(r.stdout) + String(r.stderr);
    assert.strictEqual(r.status, 0, saida);
    assert.match(saida, /# pass [1-9]/, saida);
    t.diagnostic(saida.split("\n").filter((l) => /^(not )?ok /.test(l)).join("; "));
  });
} else {
  // The farm server of the test, spoken to line by line.
  function abrirFarm() {
    const { proxima, escrever, fechar } = abrirPorLinhas(process.env.ZARVELO_WEBRTC_DE_TESTE);
    return proxima().then((l) => {
      assert.strictEqual(l, "pronto");
      return {
        async oferecer(pedido) { escrever(JSON.stringify(pedido)); return JSON.parse(await proxima()); },
        async espectadores() { escrever("espectadores"); return parseInt(await proxima(), 10); },
        async falas() { escrever("falas"); return JSON.parse(await proxima()); },
        fechar,
      };
    });
  }

  // The viewer's page: a video element, and the offer of a connection once
  // its candidates are gathered (3 s at most), as the portal's page makes it.
  const pagina_ = `<!doctype html><video id=v muted playsinline></video><script>
    async function oferecer(pc) {
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((ok) => {
        if (pc.iceGatheringState === "complete") return ok();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && ok();
        setTimeout(ok, 3000);
      });
      return pc.localDescription.sdp;
    }
  </script>`;

  async function preparar(t) {
    const farm = await abrirFarm();
    const raiz = fs.mkdtempSync(path.join(os.tmpdir(), "zarvelo-webrtc-"));
    const navegador = await abrirChromium(raiz, [
      "--disable-features=WebRtcHideLocalIpsWithMdns",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
    ]);
    t.after(async () => {
      await navegador.close().catch(() => {});
      farm.fechar();
      fs.rmSync(raiz, { recursive: true, force: true });
    });
    const pagina = navegador.pages()[0] || (await navegador.newPage());
    // The portal's viewer page, served by the test itself: a secure origin
    // for the microphone, and no request leaves the browser.
    await pagina.route("http://localhost/**", (r) =>
      r.fulfill({ contentType: "text/html", body: pagina_ }));
    await pagina.goto("http://localhost/visor");
    return { farm, pagina };
  }

  // Every candidate's port in an SDP text.
  function portasDosCandidatos(sdp) {
    return sdp.split(/\r?\n/).filter((l) => l.startsWith("a=candidate:")).map((l) => parseInt(l.split(" ")[5], 10));
  }

  test("o vídeo da câmera chega à página pela oferta do portal", async (t) => {
    const { farm, pagina } = await preparar(t);

    const oferta = await pagina.evaluate(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      pc.addTransceiver("video", { direction: "recvonly" });
      pc.addTransceiver("audio", { direction: "recvonly" });
      pc.ontrack = (e) => {
        if (e.track.kind !== "video") return;
        const v = document.getElementById("v");
        v.srcObject = e.streams[0] || new MediaStream([e.track]);
        window.quadros = 0;
        const contar = () => { window.quadros++; v.requestVideoFrameCallback(contar); };
        v.requestVideoFrameCallback(contar);
        v.play().catch(() => {});
      };
      return oferecer(pc);
    });
    assert.ok(portasDosCandidatos(oferta).length > 0, "o chromium não achou endereço:\n" + oferta);

    const resposta = await farm.oferecer({ id: 7001, chave: "cam1", oferta, fala: false });
    assert.strictEqual(resposta.id, 7001);
    assert.strictEqual(resposta.erro, undefined, JSON.stringify(resposta));
    const sdp = resposta.sdp;
    // The camera's H.264 on one of the offer's own H.264 payload types; G.711 beside it.
    const pt = /a=rtpmap:(\d+) H264\/90000/.exec(sdp);
    assert.ok(pt, sdp);
    assert.match(oferta, new RegExp(`a=rtpmap:${pt[1]} H264/90000`));
    assert.match(sdp, /a=rtpmap:8 PCMA\/8000/);
    const portas = portasDosCandidatos(sdp);
    assert.ok(portas.length > 0, sdp);
    for (const p of portas) assert.ok(p >= 47830 && p <= 47849, `porta ${p} fora da faixa:\n${sdp}`);
    assert.doesNotMatch(sdp, / tcp /i);
    assert.strictEqual(await farm.espectadores(), 1);

    await pagina.evaluate((s) => window.pc.setRemoteDescription({ type: "answer", sdp: s }), sdp);
    await pagina.waitForFunction(() => window.pc.connectionState === "connected", null, { timeout: 20000 });
    await pagina.waitForFunction(() => window.quadros > 3, null, { timeout: 20000 });
    const decodificados = await pagina.evaluate(async () => {
      let n = 0;
      (await window.pc.getStats()).forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "video") n = r.framesDecoded;
      });
      return n;
    });
    assert.ok(decodificados > 0);
    const largura = await pagina.evaluate(() => document.getElementById("v").videoWidth);
    assert.strictEqual(largura, 320);

    // The page leaves: the viewer's slot comes back.
    await pagina.evaluate(() => window.pc.close());
    await esperar(async () => (await farm.espectadores()) === 0, 20000);
  });

  test("a voz do microfone da página chega à câmera Tapo em PCMA", async (t) => {
    const { farm, pagina } = await preparar(t);
    const oferta = await pagina.evaluate(async () => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      pc.addTransceiver(mic.getAudioTracks()[0], { direction: "sendonly", streams: [mic] });
      return oferecer(pc);
    });

    const resposta = await farm.oferecer({ id: 7002, chave: "tapo1", oferta, fala: true });
    assert.strictEqual(resposta.erro, undefined, JSON.stringify(resposta));
    const sdp = resposta.sdp;
    // PCMA at 8000 Hz on type 8, nothing else, and nothing sent back.
    assert.match(sdp, /m=audio \d+ UDP\/TLS\/RTP\/SAVPF 8\r\n/);
    assert.doesNotMatch(sdp, /opus|PCMU/i);
    assert.match(sdp, /a=recvonly/);
    for (const p of portasDosCandidatos(sdp)) assert.ok(p >= 47830 && p <= 47849, `porta ${p} fora da faixa`);
    // The probe before the answer logged in once and hung up.
    assert.strictEqual((await farm.falas()).falantes, 1);

    await pagina.evaluate((s) => window.pc.setRemoteDescription({ type: "answer", sdp: s }), sdp);
    await pagina.waitForFunction(() => window.pc.connectionState === "connected", null, { timeout: 20000 });
    const falas = await esperar(async () => { const f = await farm.falas(); return f.audios >= 25 && f; }, 20000);
    assert.deepStrictEqual(falas.falhas, []);
    assert.ok(falas.bytes >= 25 * 80, JSON.stringify(falas));

    // The page hangs up: the slot comes back and the camera's talk link ends.
    await pagina.evaluate(() => window.pc.close());
    await esperar(async () => { const f = await farm.falas(); return f.falantes === 0 && f.abertas === 0; }, 20000);
  });
}
