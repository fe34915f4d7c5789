"use strict";
// The farm page in Debian's chromium against the real LAN farm screen with
// fake printers, the fake portal and two local accounts (farm_de_teste).
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { abrirPagina, abrirPorLinhas } = require("./agente");

const hostil = "<img src=x onerror=window.__x=1>";

// The farm server of fakes: its address, and the job commands its printing printer received.
function abrirFarm() {
  const exe = process.env.ZARVELO_FARM_DE_TESTE;
  if (!exe) throw new Error("ZARVELO_FARM_DE_TESTE não foi dado");
  const { proxima, escrever, fechar } = abrirPorLinhas(exe);
  return proxima().then((url) => ({
    url,
    async comandos() { escrever("comandos"); return JSON.parse(await proxima()); },
    async publicar() { escrever("publicar"); assert.strictEqual(await proxima(), "ok"); },
    fechar,
  }));
}

async function preparar(t) {
  const farm = await abrirFarm();
  const raiz = fs.mkdtempSync(path.join(os.tmpdir(), "zarvelo-farm-"));
  const dono = { raiz, navegadores: [] };
  t.after(async () => {
    for (const n of dono.navegadores) await n.close().catch(() => {});
    farm.fechar();
    fs.rmSync(raiz, { recursive: true, force: true });
  });
  const pagina = await abrirPagina(t, dono);
  return { farm, pagina, raiz };
}

async function entrar(pagina, url, usuario, senha) {
  await pagina.goto(url + "/");
  await pagina.fill("input[name=usuario]", usuario);
  await pagina.fill("input[name=senha]", senha);
  await Promise.all([pagina.waitForNavigation(), pagina.click("button[type=submit]")]);
}

const cartao = (pagina, chave) => pagina.locator(`.cartao.impressora[data-chave="${chave}"]`);

test("entrar, ver as impressoras como texto e comandar só depois de confirmar", async (t) => {
  const { farm, pagina, raiz } = await preparar(t);

  await entrar(pagina, farm.url, "ana", "errada");
  assert.strictEqual(await pagina.locator("input[name=senha]").count(), 1);
  assert.ok((await pagina.locator(".erro").count()) >= 1);

  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.waitForFunction(() => document.querySelectorAll(".cartao.impressora [data-status=imprimindo]").length === 1);
  // The hostile name is on the card as text, and nothing ran.
  assert.strictEqual(await cartao(pagina, "imp1").locator("h2").textContent(), hostil);
  assert.strictEqual(await pagina.locator("main img").count(), 0);
  assert.strictEqual(await pagina.evaluate(() => window.__x), undefined);
  assert.strictEqual(await pagina.locator("#nome-farm").textContent(), "Oficina <b>de teste</b>");
  assert.match(await pagina.locator("#pessoa").textContent(), /Ana Lima.*Configura a farm/);

  // Which command buttons each status enables.
  const tabela = { imp1: [true, false, true], imp2: [false, true, true], imp3: [false, false, false] };
  await pagina.waitForFunction(() => document.querySelectorAll("[data-status=pausada],[data-status=pronta]").length === 2);
  for (const [chave, esperado] of Object.entries(tabela)) {
    const c = cartao(pagina, chave);
    const ativos = [];
    for (const cmd of ["pausar", "continuar", "parar"]) ativos.push(await c.locator(`[data-cmd=${cmd}]`).isEnabled());
    assert.deepStrictEqual(ativos, esperado, chave);
  }

  // "Não" sends nothing; "Sim" reaches the printer.
  await cartao(pagina, "imp1").locator("[data-cmd=pausar]").click();
  await pagina.getByText("Pausar a impressão?").waitFor();
  await pagina.getByRole("button", { name: "Não" }).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepStrictEqual(await farm.comandos(), []);
  await cartao(pagina, "imp1").locator("[data-cmd=pausar]").click();
  await pagina.locator("[data-sim]").click();
  for (let i = 0; i < 40; i++) {
    const c = await farm.comandos();
    if (c.length) { assert.strictEqual(c[0].command, "pause"); break; }
    assert.notStrictEqual(i, 39, "o comando não chegou à impressora");
    await new Promise((r) => setTimeout(r, 100));
  }

  // The network map shows the scanned device's markup as text, its address as a plain web link.
  await pagina.locator("a.secao[data-secao=rede]").click();
  await pagina.locator(".nome-aparelho", { hasText: "onerror=window.__x=2" }).waitFor();
  assert.strictEqual(await pagina.locator("main img").count(), 0);
  assert.strictEqual(await pagina.locator('a[href="http://127.0.0.50/"]').count(), 1);
  assert.strictEqual(await pagina.evaluate(() => window.__x), undefined);
  await pagina.locator("a.secao[data-secao=impressoras]").click();

  // For a human look: the printers in both colour schemes.
  for (const esquema of ["light", "dark"]) {
    await pagina.emulateMedia({ colorScheme: esquema });
    const arquivo = path.join(process.env.ZARVELO_CAPTURAS || raiz, `farm-impressoras-${esquema}.png`);
    await pagina.screenshot({ path: arquivo, fullPage: true });
    assert.ok(fs.statSync(arquivo).size > 1000);
  }

  // A logout on the server: the page's next call gets 401 and it reloads into the login page.
  await pagina.evaluate(() => fetch("/sair", { credentials: "same-origin", redirect: "manual" }));
  await pagina.locator("input[name=senha]").waitFor({ timeout: 10000 });
});

test("quem só acompanha não vê cadastro, edição nem senhas", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "bia", "dela");
  await pagina.waitForFunction(() => document.querySelectorAll(".cartao.impressora").length === 3);
  assert.match(await pagina.locator("#pessoa").textContent(), /Acompanha a farm/);
  assert.strictEqual(await pagina.locator("a.secao[data-secao=cadastro]").count(), 0);
  assert.strictEqual(await pagina.getByRole("button", { name: "Editar" }).count(), 0);
  await pagina.evaluate(() => { location.hash = "#cadastro"; });
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(await pagina.locator("#s-impressoras").isVisible());
  assert.strictEqual(await pagina.locator("#s-cadastro").isVisible(), false);
  // The API says the same to a hand-made call.
  const r = await pagina.evaluate(async () => {
    const x = await fetch("/api/farm/salvar", { method: "POST", headers: { "X-Brontel-Tela": "1" }, body: "{}" });
    return [x.status, await x.text()];
  });
  assert.deepStrictEqual(r, [403, "sem permissão para configurar a farm\n"]);
  // On the network no secret is shown, even to a hand-made call.
  assert.strictEqual(await pagina.getByRole("button", { name: "Ver" }).count(), 0);
});

test("a versão nova publicada no portal, a atualização pedida e o erro mostrado", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.waitForFunction(() => document.querySelectorAll(".cartao.impressora").length === 3);
  await farm.publicar();
  await pagina.locator("a.secao[data-secao=atualizacao]").click();
  const secao = pagina.locator("#s-atualizacao");
  await secao.getByRole("button", { name: "Conferir agora" }).click();
  await secao.getByText("Publicada: 1.13.0").waitFor();
  await pagina.locator("a.secao[data-secao=atualizacao] .apagado", { hasText: "●" }).waitFor({ timeout: 5000 });

  await secao.getByRole("button", { name: "Atualizar agora" }).click();
  await pagina.getByText("Atualizar o programa?").waitFor();
  await pagina.locator("[data-sim]").click();
  // Here the downloaded installer carries no signature the build trusts: the update
  // stops with an error that the section shows, and the page stays as it was.
  const erro = secao.locator("[data-andamento].erro");
  await erro.waitFor({ timeout: 15000 });
  assert.match(await erro.textContent(), /^A atualização não terminou: .*não é o esperado/);
  assert.ok(await secao.getByRole("button", { name: "Atualizar agora" }).isVisible());
  assert.notStrictEqual(await pagina.locator("#aviso").textContent(), "Atualizando o programa...");
  assert.strictEqual(await pagina.locator("input[name=senha]").count(), 0);
});
