// The real agent for the page tests: a hermetic data tree, the executable on a
// screen port of its own (ZARVELO_TELA_PORTA=0: it takes any free port and
// writes it to tela.porta in the data folder), and the screen's address as a
// second start opens it, through a browser stand-in that writes it down.
"use strict";
const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");

function executavel() {
  const e = process.env.ZARVELO_EXE;
  if (!e) throw new Error("ZARVELO_EXE não foi dado");
  return e;
}

// The port the working instance wrote down in the data folder `dados`; 0 before.
function portaEm(dados) {
  try {
    const p = parseInt(fs.readFileSync(path.join(dados, "tela.porta"), "utf8").trim(), 10);
    return p > 0 && p < 65536 ? p : 0;
  } catch (e) {
    return 0;
  }
}

// One GET that does not follow a redirect: the status and where it points.
function pedirSemSeguir(porta, caminho) {
  return new Promise((ok) => {
    const r = http.get({ host: "127.0.0.1", port: porta, path: caminho, timeout: 2000 }, (res) => {
      res.resume();
      ok({ status: res.statusCode, local: res.headers.location });
    });
    r.on("error", () => ok(null));
    r.on("timeout", () => { r.destroy(); ok(null); });
  });
}

function pedir(porta, caminho, cabecalhos = {}) {
  return new Promise((ok) => {
    if (!porta) return ok(null);
    const r = http.get({ host: "127.0.0.1", port: porta, path: caminho, headers: cabecalhos, timeout: 2000 }, (res) => {
      let corpo = "";
      res.on("data", (d) => (corpo += d));
      res.on("end", () => ok({ status: res.statusCode, corpo }));
    });
    r.on("error", () => ok(null));
    r.on("timeout", () => { r.destroy(); ok(null); });
  });
}

// Every child dies with this test: killed at its exit here, and sent SIGTERM by
// the system (setpriv's parent-death signal) when the test itself is killed.
const vivos = new Set();
process.on("exit", () => {
  for (const p of vivos) try { process.kill(p.grupo ? -p.pid : p.pid, "SIGKILL"); } catch (e) { /* gone */ }
});
function filho(programa, args, opcoes) {
  const setpriv = "/usr/bin/setpriv";
  const p = fs.existsSync(setpriv)
    ? spawn(setpriv, ["--pdeathsig", "TERM", "--", programa, ...args], opcoes)
    : spawn(programa, args, opcoes);
  p.grupo = !!opcoes.detached;
  vivos.add(p);
  p.on("exit", () => vivos.delete(p));
  return p;
}

async function esperar(cond, limite = 15000) {
  const fim = Date.now() + limite;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fim) throw new Error("esperei demais");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A fake peer run as a program that prints its address on its first line.
function abrirFalso(variavel, args = []) {
  const e = process.env[variavel];
  if (!e) throw new Error(variavel + " não foi dado");
  const p = filho(e, args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((ok, falhou) => {
    let lido = "";
    p.stdout.on("data", (d) => {
      lido += d;
      const i = lido.indexOf("\n");
      if (i >= 0) ok({ endereco: lido.slice(0, i), fechar: () => { p.stdin.end(); p.kill("SIGTERM"); } });
    });
    p.on("error", falhou);
  });
}

// A test server spoken to line by line: `proxima` gives its next output line,
// `escrever` sends it one; it dies with the test.
function abrirPorLinhas(exe) {
  const p = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
  process.on("exit", () => { try { p.kill("SIGKILL"); } catch (e) { /* gone */ } });
  let lido = "";
  const linhas = [];
  const esperando = [];
  p.stdout.on("data", (d) => {
    lido += d;
    let i;
    while ((i = lido.indexOf("\n")) >= 0) {
      const l = lido.slice(0, i);
      lido = lido.slice(i + 1);
      if (esperando.length) esperando.shift()(l); else linhas.push(l);
    }
  });
  return {
    proxima: () => new Promise((ok) => (linhas.length ? ok(linhas.shift()) : esperando.push(ok))),
    escrever: (l) => p.stdin.write(l + "\n"),
    fechar() { p.stdin.end(); p.kill("SIGTERM"); },
  };
}

// The fake scale on a pty: `endereco` is its port.
const abrirBalanca = (args) => abrirFalso("ZARVELO_BALANCA_FALSA", args);

// The address a page handed to the browser sends it on to.
function enderecoDaPagina(caminho) {
  const html = fs.readFileSync(caminho, "utf8");
  const m = /<a href="([^"]*)"/.exec(html);
  if (!m) throw new Error("a página de abrir não leva a lugar nenhum: " + caminho);
  return m[1].replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

// config: what balanca.json holds before the start (plain values are read as they are).
async function abrirAgente(config = {}, envExtra = {}) {
  const raiz = fs.mkdtempSync(path.join(os.tmpdir(), "zarvelo-pagina-"));
  fs.mkdirSync(path.join(raiz, "comum", "Zarvelo"), { recursive: true });
  fs.mkdirSync(path.join(raiz, "usuario"), { recursive: true });
  fs.mkdirSync(path.join(raiz, "casas"), { recursive: true });
  fs.writeFileSync(path.join(raiz, "comum", "Zarvelo", "balanca.json"), JSON.stringify(config, null, 2));
  const abertos = path.join(raiz, "abertos");
  const navegador = path.join(raiz, "navegador.sh");
  fs.writeFileSync(navegador, `#!/bin/sh\necho "$1" >> '${abertos}'\n`, { mode: 0o700 });
  const env = {
    ...process.env,
    ProgramData: path.join(raiz, "comum"),
    LOCALAPPDATA: path.join(raiz, "usuario"),
    ZARVELO_CASAS: path.join(raiz, "casas"),
    BROWSER: navegador,
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
    ZARVELO_TELA_PORTA: "0",
    ...envExtra,
  };
  delete env.XDG_CURRENT_DESKTOP;
  const dados = path.join(raiz, "comum", "Zarvelo");
  // The portal is always the fake one on loopback.
  const portal = await abrirFalso("ZARVELO_PORTAL_FALSO");
  env.BALANCA_PORTAL = portal.endereco;
  const agente = filho(executavel(), ["--fundo"], { env: { ...env, ZARVELO_FILHO: "1" }, stdio: "ignore", detached: true });
  await esperar(async () => { const r = await pedir(portaEm(dados), "/vivo"); return r && r.corpo.startsWith("zarvelo"); });
  // A second start opens the working instance's screen and ends; what the
  // browser is handed is the nth line of `abertos`.
  const recebidos = () => (fs.existsSync(abertos) ? fs.readFileSync(abertos, "utf8").split("\n").filter((l) => l) : []);
  const abrirDeNovo = async () => {
    const antes = recebidos().length;
    spawnSync(executavel(), [], { env: { ...env, ZARVELO_FILHO: "" }, timeout: 15000 });
    return await esperar(() => recebidos()[antes]);
  };
  const pagina = await abrirDeNovo();
  // The browser got a page that sends it to a one-time address without the
  // secret; the screen swaps that for the secret path.
  const umaVez = enderecoDaPagina(pagina);
  const porta = portaEm(dados);
  const troca = await pedirSemSeguir(porta, new URL(umaVez).pathname);
  if (!troca || troca.status !== 303) throw new Error("a tela não trocou o endereço de uma vez: " + umaVez);
  const url = "http://127.0.0.1:" + porta + troca.local;
  const navegadores = [];
  return {
    raiz,
    url,
    porta,
    abrirDeNovo,
    portal: portal.endereco,
    navegadores,
    // Never throws: a failed step must not leave the browser or the agent running.
    async fechar() {
      // The browsers first: they write into the tree until they are closed.
      for (const n of navegadores) await n.close().catch(() => {});
      try { process.kill(-agente.pid, "SIGKILL"); } catch (e) { /* already gone */ }
      portal.fechar();
      try { fs.rmSync(raiz, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }); } catch (e) { /* a temporary folder */ }
    },
  };
}

// `extras`: more of chromium's switches, for a test that needs them.
async function abrirChromium(pasta, extras = []) {
  const { chromium } = require("playwright-core");
  return chromium.launchPersistentContext(path.join(pasta, "perfil"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extras],
  });
}

// Chromium on the agent's screen; window.open only writes down what it was given.
async function abrirPagina(t, agente) {
  const navegador = await abrirChromium(agente.raiz);
  // Closed by agente.fechar, before the tree it writes into is removed.
  agente.navegadores.push(navegador);
  const pagina = navegador.pages()[0] || (await navegador.newPage());
  await pagina.addInitScript(() => {
    window.__abertas = [];
    window.open = (u) => { window.__abertas.push(String(u)); return null; };
  });
  return pagina;
}

module.exports = { abrirAgente, abrirBalanca, abrirChromium, abrirPagina, abrirPorLinhas, enderecoDaPagina, esperar, pedir };
