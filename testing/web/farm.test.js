"use strict";
// The farm page in Debian's chromium against the real LAN farm screen with
// fake printers, the fake portal and two local accounts (farm_de_teste).
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { abrirPagina, abrirPorLinhas } = require("./agente");
const { capturar, conferirPagina, vigiarLeituras } = require("./leituras");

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
    async reconhecer() { escrever("reconhecer"); return JSON.parse(await proxima()); },
    async config() { escrever("config"); return JSON.parse(await proxima()); },
    async recusar() { escrever("recusar"); assert.strictEqual(await proxima(), "ok"); },
    async tapo() { escrever("tapo"); return JSON.parse(await proxima()); },
    async aoVivo() { escrever("ao-vivo"); return (await proxima()) === "ok"; },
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
  await vigiarLeituras(pagina);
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
  const { farm, pagina } = await preparar(t);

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

  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-impressoras");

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
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-acompanha");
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
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-atualizacao");
});

// The API's own answer, as the page would get it.
const daApi = (pagina, acao) => pagina.evaluate(async (a) => (await fetch("/api/farm/" + a, { cache: "no-store" })).json(), acao);
const janela = (pagina) => pagina.locator(".janela");
async function esperarAte(cond, texto, limite = 10000) {
  const fim = Date.now() + limite;
  for (;;) {
    const v = await cond();
    if (v) return v;
    assert.ok(Date.now() < fim, texto);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("a busca na rede mostra cada aparelho achado e cadastra um com Cadastrar", async (t) => {
  const { farm, pagina } = await preparar(t);
  await pagina.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.locator("a.secao[data-secao=cadastro]").click();
  await pagina.getByRole("button", { name: "Procurar na rede/local" }).click();
  await janela(pagina).locator(".achada").first().waitFor({ timeout: 15000 });

  const { resultado } = await daApi(pagina, "procurar-andamento");
  const conhecidas = resultado.achadas.filter((x) => x.marca !== "desconhecida");
  assert.deepStrictEqual(await janela(pagina).locator(".achada").evaluateAll((l) => l.map((e) => e.dataset.ip)), conhecidas.map((x) => x.ip));
  // What each found device is, and which ones can be registered from here.
  const casos = {
    "127.0.0.60": ["Nova", true],
    "127.0.0.61": ["Já cadastrada", false],
    "127.0.0.62": ["Nova, na conta Bambu ligada ana@oficina como X1 da bancada", true],
    "127.0.0.63": ["Câmera nova", true],
    "127.0.0.64": ["Marca sem conector", false],
  };
  for (const [ip, [situacao, cadastra]] of Object.entries(casos)) {
    const c = janela(pagina).locator(`.achada[data-ip="${ip}"]`);
    assert.strictEqual(await c.locator(".situacao").textContent(), situacao, ip);
    assert.strictEqual(await c.getByRole("button", { name: "Cadastrar" }).count(), cadastra ? 1 : 0, ip);
  }
  const mudou = resultado.achadas.find((x) => x.ip === "127.0.0.61");
  assert.match(mudou.nota, /^É a Pronta, que mudou de IP \(/);
  assert.strictEqual(await janela(pagina).locator('.achada[data-ip="127.0.0.61"] .nota').textContent(), mudou.nota);
  // The device of no known kind, folded, its markup as text.
  await janela(pagina).locator("summary", { hasText: "Outros aparelhos (1)" }).click();
  assert.strictEqual(await janela(pagina).locator(".outro").textContent(), "127.0.0.50 <img src=x onerror=window.__x=2>");
  // The linked cloud account's printers, with where the scan saw each, and never an access code.
  assert.deepStrictEqual(await janela(pagina).locator(".na-nuvem").allTextContents(), [
    "X1 da bancada · X1 Carbon · 01S00C000001 · conta ana@oficina · online · na rede em 127.0.0.62",
    "P1S do fundo · P1S · 01P00A000002 · conta ana@oficina · offline · não vista na rede",
  ]);
  assert.ok(!(await pagina.locator("body").innerText()).includes("12345678"));
  await janela(pagina).getByRole("button", { name: "Copiar relatório" }).click();
  const relatorio = await pagina.evaluate(() => navigator.clipboard.readText());
  for (const x of [...conhecidas, ...resultado.nuvem]) assert.ok(relatorio.includes(x.ip || x.serie), relatorio);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-busca");

  // "Cadastrar" opens the form filled from the scan; saving registers the printer.
  await janela(pagina).locator('.achada[data-ip="127.0.0.60"]').getByRole("button", { name: "Cadastrar" }).click();
  const form = janela(pagina);
  await form.getByText("Nova impressora").waitFor();
  assert.strictEqual(await form.locator("select").first().inputValue(), "octoprint");
  const campos = await form.locator("input").evaluateAll((l) => l.map((e) => e.value));
  assert.deepStrictEqual(campos.slice(0, 3), ["<img src=x onerror=window.__x=3>", "127.0.0.60", "5000"]);
  await form.getByRole("button", { name: "Salvar" }).click();
  const c = await esperarAte(async () => (await farm.config()).impressoras.find((i) => i.ip === "127.0.0.60"), "a impressora achada não foi guardada");
  assert.deepStrictEqual([c.marca, c.nome, c.porta], ["octoprint", "<img src=x onerror=window.__x=3>", 5000]);
  await pagina.locator("a.secao[data-secao=impressoras]").click();
  await cartao(pagina, c.chave).waitFor();
  assert.strictEqual(await cartao(pagina, c.chave).locator("h2").textContent(), "<img src=x onerror=window.__x=3>");

  // The network section shows what the scan saw; a new scan from there, a filter by kind, the search box.
  await pagina.locator("a.secao[data-secao=rede]").click();
  const s = pagina.locator("#s-rede");
  await s.getByRole("button", { name: "Procurar agora" }).click();
  await s.locator("td", { hasText: "127.0.0.64" }).waitFor({ timeout: 15000 });
  const rede = await daApi(pagina, "rede");
  const ips = await s.locator("table tr td:nth-child(2)").allTextContents();
  assert.deepStrictEqual([...ips].sort(), rede.aparelhos.map((a) => a.ip).sort());
  await s.getByRole("button", { name: /^Impressoras \(/ }).click();
  assert.deepStrictEqual(await s.locator("h3").allTextContents(), ["Impressoras"]);
  await s.getByRole("button", { name: "Todos" }).click();
  await s.locator("input").fill("acme");
  assert.deepStrictEqual(await s.locator("table tr td:nth-child(2)").allTextContents(), ["127.0.0.50"]);
  await conferirPagina(pagina, "__x");
});

test("o equipamento do portal: a janela marca as ligações e o cartão mostra o equipamento", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  const linha = (chave) => cartao(pagina, chave).locator("[data-equipamento]");
  await linha("imp2").waitFor();
  assert.match(await linha("imp2").textContent(), /^Sem equipamento do portal/);

  await linha("imp2").getByRole("button", { name: "Ligar" }).click();
  const j = janela(pagina);
  await j.locator(".equipamento").first().waitFor();
  const r = await daApi(pagina, "equipamentos");
  assert.deepStrictEqual(await j.locator(".equipamento span").allTextContents(), r.equipamentos.map((e) => [e.nome, e.codigo, e.local].join(" · ")));
  // The search ignores accents and case.
  await j.locator("input").fill("GALPAO");
  assert.deepStrictEqual(await j.locator(".equipamento").evaluateAll((l) => l.map((e) => e.dataset.id)), ["8"]);
  await j.locator("input").fill("");
  await j.locator('.equipamento[data-id="7"]').getByRole("button", { name: "Ligar" }).click();
  await j.locator(".aviso-do-portal", { hasText: "Ligado a Impressora 7 <b>da bancada</b>." }).waitFor();
  assert.strictEqual(await j.locator('.equipamento[data-id="7"] .marca').textContent(), "ligado a este aparelho");
  assert.strictEqual(await j.locator('.equipamento[data-id="8"] .marca').count(), 0);
  await j.getByRole("button", { name: "Fechar" }).click();
  assert.deepStrictEqual((await daApi(pagina, "equipamentos")).ligadas.imp2.id, 7);
  assert.strictEqual((await farm.config()).nomes.imp2, "Impressora 7 <b>da bancada</b>");
  await pagina.waitForFunction(() => document.querySelector('.cartao.impressora[data-chave="imp2"] [data-equipamento]').textContent.startsWith("Impressora 7 <b>da bancada</b>"));

  // Another printer's window names who holds that equipment.
  await linha("imp3").getByRole("button", { name: "Ligar" }).click();
  await j.locator('.equipamento[data-id="7"] .marca').waitFor();
  assert.strictEqual(await j.locator('.equipamento[data-id="7"] .marca').textContent(), "ligado a Impressora 7 <b>da bancada</b>");
  assert.strictEqual(await j.getByRole("button", { name: "Desfazer ligação" }).count(), 0);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-equipamento");
  await j.getByRole("button", { name: "Fechar" }).click();

  // Undone from the linked printer's window.
  await linha("imp2").getByRole("button", { name: "Ligar" }).click();
  await j.getByRole("button", { name: "Desfazer ligação" }).click();
  await j.getByText("sem equipamento do portal").waitFor();
  await pagina.waitForFunction(() => document.querySelector('.cartao.impressora[data-chave="imp2"] [data-equipamento]').textContent.startsWith("Sem equipamento do portal"));
  await conferirPagina(pagina, "__x");
});

test("câmeras: o reconhecimento começa como o portal diz, manda o que se escolheu, e quem está na frente fica escrito", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.clock.install();
  await pagina.locator("a.secao[data-secao=cameras]").click();
  const chave = pagina.locator('input[data-reconhecer="cam1"]');
  const gente = pagina.locator('[data-gente="cam1"]');
  await pagina.waitForFunction(() => { const x = document.querySelector('input[data-reconhecer="cam1"]'); return x && !x.disabled; });
  const caixas = await daApi(pagina, "cam-caixas?chave=cam1");
  assert.strictEqual(caixas.reconhecer, false);
  assert.strictEqual(await chave.isChecked(), false);
  assert.strictEqual(await gente.textContent(), caixas.diz);
  assert.strictEqual(await pagina.locator("main img").count(), 0);

  // What the user chose reaches the portal, and the switch keeps it across redraws.
  await chave.check();
  await esperarAte(async () => (await farm.reconhecer()).length === 1, "o portal não recebeu o pedido");
  assert.deepStrictEqual(await farm.reconhecer(), [{ chave: "cam1", ligar: true }]);
  // The people line and the switch across 20 s of the page's clock: redrawn every 3 s, asked every 8 s.
  const vistas = [];
  for (let i = 0; i < 40; i++) {
    await pagina.clock.runFor(500);
    await new Promise((r) => setTimeout(r, 40));
    vistas.push([await gente.textContent(), await chave.isChecked()]);
  }
  assert.deepStrictEqual(vistas.filter(([diz, ligada]) => diz !== caixas.diz || !ligada), []);
  await chave.uncheck();
  await esperarAte(async () => (await farm.reconhecer()).length === 2, "o portal não recebeu o segundo pedido");
  assert.deepStrictEqual((await farm.reconhecer())[1], { chave: "cam1", ligar: false });
  // A portal that refuses: the switch goes back and the window says why.
  await farm.recusar();
  // A click, not check(): the refusal can put the switch back before check() looks at it.
  await chave.click();
  await janela(pagina).getByText("não deu para mudar agora (sem o portal?)").waitFor();
  assert.strictEqual(await chave.isChecked(), false);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-cameras");
});

test("o formulário da marca, a rede contada sem abrir, o MAC, a câmera nova e este computador", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  await cartao(pagina, "imp3").waitFor();
  const E = await daApi(pagina, "estado");
  // The network's count is in the menu before the section was ever opened.
  const rede = await daApi(pagina, "rede");
  await pagina.waitForFunction((n) => document.querySelector("a.secao[data-secao=rede] .apagado").textContent === String(n), rede.aparelhos.length);

  // The printer form follows each brand of the table the API sent.
  await pagina.locator("a.secao[data-secao=cadastro]").click();
  await pagina.getByRole("button", { name: "+ Impressora" }).click();
  const j = janela(pagina);
  for (const m of E.marcas) {
    await j.locator("select").first().selectOption(m.chave);
    assert.strictEqual(await j.locator("[data-exemplos]").textContent(), "Exemplos: " + m.exemplos.join(", ") + ".", m.chave);
    assert.strictEqual(await j.locator("input[type=number]").getAttribute("placeholder"), "padrão " + m.porta, m.chave);
    assert.strictEqual(await j.getByText("Número de série").isVisible(), m.pede_serie, m.chave);
  }
  // "Testar" reads the ready printer through the API.
  const pronta = (await farm.config()).impressoras.find((i) => i.chave === "imp3");
  await j.locator("select").first().selectOption("octoprint");
  await j.locator("label", { hasText: "IP" }).locator("input").fill(pronta.ip);
  await j.getByRole("button", { name: "Testar" }).click();
  await j.getByText("Pronta para nova impressão").waitFor({ timeout: 10000 });
  await j.getByRole("button", { name: "Fechar" }).click();

  // Editing a registered printer and taking it out of the farm, after a confirmation.
  await pagina.locator("#s-cadastro tr", { hasText: "Pausada" }).getByRole("button", { name: "Editar" }).click();
  await j.getByText("Editar impressora").waitFor();
  await j.getByRole("button", { name: "Tirar da farm" }).click();
  await pagina.getByText("Tirar da farm?").waitFor();
  await pagina.locator("[data-sim]").click();
  await esperarAte(async () => !(await farm.config()).impressoras.some((i) => i.chave === "imp2"), "a impressora não saiu da farm");

  // The MAC window lists the network's devices, marks the one at the camera's address, and saves the choice.
  await pagina.locator("a.secao[data-secao=cameras]").click();
  await pagina.locator('.cartao[data-chave="cam1"]').getByRole("button", { name: "Associar" }).click();
  await j.getByText("(este IP)").waitFor({ timeout: 10000 });
  await j.locator("label", { hasText: "(este IP)" }).locator("input[type=radio]").check();
  assert.strictEqual(await j.locator("input[placeholder='aa:bb:cc:dd:ee:ff']").inputValue(), "AA:BB:CC:00:00:70");
  await j.getByRole("button", { name: "Salvar" }).click();
  await esperarAte(async () => (await farm.config()).cameras[0].mac === "AA:BB:CC:00:00:70", "o MAC não foi guardado");

  // A new camera: its test shows the camera's own error, saving registers it.
  await pagina.getByRole("button", { name: "+ Câmera" }).click();
  await j.locator("label", { hasText: "Nome" }).locator("input").fill("Fundo <i>x</i>");
  await j.locator("label", { hasText: "IP" }).locator("input").fill("127.0.0.71");
  await j.getByRole("button", { name: "Testar" }).click();
  await esperarAte(async () => { const t = await j.locator("div").last().textContent(); return t && t !== "Testando..."; }, "o teste da câmera não voltou", 15000);
  await j.getByRole("button", { name: "Salvar" }).click();
  await esperarAte(async () => (await farm.config()).cameras.some((k) => k.ip === "127.0.0.71" && k.nome === "Fundo <i>x</i>"), "a câmera não foi guardada");
  await pagina.locator(".cartao h2", { hasText: "Fundo <i>x</i>" }).waitFor();

  // This computer: the facts and the detail period.
  await pagina.locator("a.secao[data-secao=computador]").click();
  const s = pagina.locator("#s-computador");
  assert.strictEqual(await s.locator("tr", { hasText: "Nome" }).locator("td").textContent(), E.nome);
  await s.locator("input[type=number]").fill("30");
  await s.getByRole("button", { name: "Salvar" }).click();
  await esperarAte(async () => (await daApi(pagina, "estado")).dias_de_detalhe === 30, "o detalhe não foi guardado");
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-computador");
});

test("balanças: ajustar à mão, ver o peso do que a API diz, e procurar sozinho", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.locator("a.secao[data-secao=balancas]").click();
  const s = pagina.locator("#s-balancas");
  await s.getByText("Nenhuma balança neste computador").waitFor();
  await conferirPagina(pagina, "__x");
  assert.strictEqual(await pagina.locator("a.secao[data-secao=balancas] .apagado").textContent(), "");

  await s.getByRole("button", { name: "Ajustar à mão" }).click();
  const j = janela(pagina);
  await j.locator("select").first().locator("option").first().waitFor({ state: "attached" });
  const portas = await daApi(pagina, "balanca-portas");
  const porta = portas.portas[0].porta;
  assert.ok(porta.endsWith("/<img src=x onerror=window.__x=5>"), porta);
  assert.strictEqual(await j.locator("select").nth(1).locator("option").count(), portas.modos.length);
  await j.locator("label", { hasText: "Ajuste" }).locator("select").selectOption({ label: "9600 8N1" });
  assert.strictEqual(await j.locator("label", { hasText: "Casas decimais" }).locator("select").inputValue(), "3");
  await j.getByRole("button", { name: "Salvar" }).click();

  // The card shows what the API says of the scale.
  await pagina.waitForFunction(() => (document.querySelector("#peso") || {}).textContent === "1.250", null, { timeout: 15000 });
  const b = await daApi(pagina, "balanca");
  assert.deepStrictEqual([b.configurada, b.porta, b.ajuste, b.casas, b.estavel], [true, porta, "9600 8N1 Toledo", 3, true]);
  assert.strictEqual(await s.locator(".cartao .apagado", { hasText: "9600 8N1 Toledo" }).textContent(), `${porta} · 9600 8N1 Toledo`);
  await s.getByText("Estável").waitFor();
  await pagina.waitForFunction(() => document.querySelector("a.secao[data-secao=balancas] .apagado").textContent === "1");

  // The search finds the same scale again by itself.
  await s.getByRole("button", { name: "Procurar sozinho" }).click();
  await esperarAte(async () => (await daApi(pagina, "balanca")).procurando, "a busca não começou", 5000);
  await esperarAte(async () => { const x = await daApi(pagina, "balanca"); return !x.procurando && x.ajuste === "9600 8N1 Toledo"; }, "a busca não achou a balança", 30000);
  assert.strictEqual(await pagina.locator("main img").count(), 0);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-balancas");
});

test("câmeras: o vídeo que não abre diz por quê, girar, editar, a câmera da impressora e a da frente, e os ajustes da Tapo", async (t) => {
  const { farm, pagina } = await preparar(t);
  await entrar(pagina, farm.url, "ana", "certa");
  await pagina.locator("a.secao[data-secao=cameras]").click();
  const cam = pagina.locator('.cartao[data-chave="cam1"]');

  // Nothing answers at the camera's address: the frame shows the text of the still's request.
  const foto = await pagina.evaluate(async () => { const r = await fetch("/api/farm/cam?chave=cam1"); return [r.status, (await r.text()).trim()]; });
  assert.strictEqual(foto[0], 502);
  await cam.getByRole("button", { name: "Ao vivo" }).click();
  await pagina.waitForFunction((t) => document.querySelector('.quadro[data-chave="cam1"]').textContent === t, foto[1], { timeout: 15000 });
  await cam.getByRole("button", { name: "Girar imagem" }).click();
  await esperarAte(async () => (await farm.config()).cameras[0].girar === 90, "a imagem não girou");

  // Editing keeps the address and changes the name.
  await cam.getByRole("button", { name: "Editar" }).click();
  const j = janela(pagina);
  await j.getByText("Editar câmera").waitFor();
  assert.strictEqual(await j.locator("label", { hasText: "IP" }).locator("input").inputValue(), "127.0.0.70");
  await j.locator("label", { hasText: "Nome" }).locator("input").fill("Porta <u>nova</u>");
  await j.getByRole("button", { name: "Salvar" }).click();
  await esperarAte(async () => (await farm.config()).cameras[0].nome === "Porta <u>nova</u>", "o nome não foi guardado");
  await cam.locator("h2", { hasText: "Porta <u>nova</u>" }).waitFor();

  // A camera that streams: the live view plays, goes half and full screen (Esc leaves it), and closes.
  if (await farm.aoVivo()) {
    const q = pagina.locator('.quadro[data-chave="cam3"]');
    await q.waitFor({ timeout: 10000 });
    const vivo = pagina.locator('.cartao[data-chave="cam3"]');
    await vivo.getByRole("button", { name: "Ao vivo" }).click();
    await pagina.waitForFunction(() => { const i = document.querySelector('.quadro[data-chave="cam3"] img'); return i && i.naturalWidth === 320; }, null, { timeout: 20000 });
    await vivo.getByRole("button", { name: "Meia tela" }).click();
    assert.ok(await q.evaluate((e) => e.classList.contains("metade")));
    // The half-screen view sits over the page's bottom right corner, where the
    // card's own buttons may lie: the click goes to the button itself.
    await vivo.getByRole("button", { name: "Tela cheia" }).dispatchEvent("click");
    assert.ok(await q.evaluate((e) => e.classList.contains("inteira")));
    await pagina.keyboard.press("Escape");
    assert.ok(!(await q.evaluate((e) => e.classList.contains("inteira"))));
    await capturar(pagina, "farm-ao-vivo");
    await vivo.getByRole("button", { name: "Fechar vídeo" }).dispatchEvent("click");
    assert.strictEqual(await q.locator("img").count(), 0);
  } else t.diagnostic("the RTSP test camera did not come up: the live view that plays was not tried");

  // A printer's own camera: the still in its window, or the API's text where the printer has none.
  await pagina.locator("a.secao[data-secao=impressoras]").click();
  await cartao(pagina, "imp1").getByRole("button", { name: "Câmera" }).click();
  await pagina.waitForFunction(() => { const i = document.querySelector(".janela img"); return i && i.naturalWidth === 64; }, null, { timeout: 15000 });
  await j.getByRole("button", { name: "Fechar" }).click();
  const semFoto = await pagina.evaluate(async () => (await (await fetch("/api/farm/camera?chave=imp2")).text()).trim());
  assert.ok(semFoto);
  await cartao(pagina, "imp2").getByRole("button", { name: "Câmera" }).click();
  await j.locator(".erro", { hasText: semFoto }).waitFor({ timeout: 15000 });
  await j.getByRole("button", { name: "Fechar" }).click();

  // The ready printer's front camera: its button opens that camera's view; the camera names its printer and has no switch.
  await cartao(pagina, "imp3").getByRole("button", { name: "Câmera da frente" }).click();
  await pagina.waitForFunction(() => location.hash === "#cameras");
  const frente = pagina.locator('.cartao[data-chave="cam2"]');
  await pagina.waitForFunction(() => { const q = document.querySelector('.quadro[data-chave="cam2"]'); return q && q.textContent !== "▶" && q.textContent !== ""; }, null, { timeout: 15000 });
  assert.strictEqual(await frente.getByText("Frente de Pronta").count(), 1);
  assert.strictEqual(await frente.locator("input[data-reconhecer]").count(), 0);

  if ((await farm.tapo()) === null) return t.skip("127.0.0.187:443 is taken or not ours to bind");
  // The Tapo panel reads the camera's settings, sends one, and reads them again.
  const tapo = pagina.locator('.cartao[data-chave="tapo1"]');
  await tapo.getByRole("button", { name: "Ajustes Tapo" }).click();
  const led = j.locator(".botoes", { hasText: /^led: / });
  await led.waitFor({ timeout: 15000 });
  const antes = await led.locator("span").textContent();
  const outro = antes === "led: on" ? "off" : "on";
  await led.getByRole("button", { name: outro, exact: true }).click();
  await j.locator(".botoes span", { hasText: "led: " + outro }).waitFor({ timeout: 15000 });
  assert.ok((await farm.tapo()).some((x) => JSON.stringify(x).includes("setLedStatus")), JSON.stringify(await farm.tapo()));
  // Restarting asks twice; a "Não" at the second question sends nothing.
  const pedidos = (await farm.tapo()).length;
  await j.getByRole("button", { name: "Reiniciar" }).click();
  await pagina.getByText("Reiniciar a câmera?").waitFor();
  await pagina.locator("[data-sim]").click();
  await pagina.getByText("Reiniciar mesmo?").waitFor();
  await pagina.getByRole("button", { name: "Não" }).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual((await farm.tapo()).length, pedidos);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-cameras-ajustes");
});

test("nomes compridos quebram no cartão, o vídeo que falhou segue dizendo por quê, a lista em foco não é refeita e as iniciais de um emoji", async (t) => {
  const { farm, pagina } = await preparar(t);
  // Names of 200 characters with no blank, the hostile fixture after them; a person whose
  // name starts with an emoji; the local screen's facts, where the role list shows.
  const comprido = "X".repeat(200) + hostil;
  await pagina.route("**/api/farm/estado", async (rota) => {
    const r = await rota.fetch();
    // A 304 has no body: the page keeps the state it was given before.
    if (r.status() === 304) return rota.fulfill({ response: r });
    const j = await r.json();
    for (const i of j.impressoras || []) if (i.chave === "imp1") { i.nome = comprido; i.nome_no_portal = comprido; }
    for (const c of j.cameras || []) if (c.chave === "cam1") c.nome = comprido;
    if (j.quem) { j.quem = "🚀 foguete " + hostil; j.foto = ""; }
    j.na_rede = false;
    await rota.fulfill({ response: r, json: j });
  });
  await pagina.setViewportSize({ width: 1280, height: 800 });
  await pagina.clock.install();
  await entrar(pagina, farm.url, "ana", "certa");

  // The emoji is one character of the initials, not half of one.
  await cartao(pagina, "imp1").waitFor();
  assert.strictEqual(await pagina.locator("#pessoa .iniciais").textContent(), "🚀F");

  // Every section with the long names stays inside the window, and the registry's buttons on screen.
  for (const secao of ["impressoras", "cadastro", "cameras"]) {
    await pagina.locator(`a.secao[data-secao=${secao}]`).click();
    await pagina.waitForFunction((n) => document.querySelector("section.aberta").textContent.includes(n), comprido);
    const medidas = await pagina.evaluate(() => ({
      pagina: document.documentElement.scrollWidth,
      janela: window.innerWidth,
      cartoes: [...document.querySelectorAll("section.aberta .cartao")].filter((c) => c.scrollWidth > c.clientWidth).length,
      botoes: [...document.querySelectorAll("section.aberta button")].filter((b) => b.getBoundingClientRect().right > window.innerWidth).length,
    }));
    assert.ok(medidas.pagina <= medidas.janela, `${secao}: ${JSON.stringify(medidas)}`);
    assert.deepStrictEqual([medidas.cartoes, medidas.botoes], [0, 0], secao);
  }

  // A live view that fails keeps its reason in the frame across the 3 s redraws.
  const cam = pagina.locator('.cartao[data-chave="cam1"]');
  const porque = await pagina.evaluate(async () => (await (await fetch("/api/farm/cam?chave=cam1")).text()).trim());
  assert.ok(porque);
  await cam.getByRole("button", { name: "Ao vivo" }).click();
  // The frame's own text, apart from the boxes of people drawn over it.
  const quadro = pagina.locator('.quadro[data-chave="cam1"] > span');
  await pagina.waitForFunction((t) => { const s = document.querySelector('.quadro[data-chave="cam1"] > span'); return s && s.textContent === t; }, porque, { timeout: 15000 });
  // A redraw shows as a new menu card: the one marked here is replaced.
  const redesenho = async () => {
    await pagina.locator("#pessoa .iniciais").evaluate((e) => { e.dataset.visto = "1"; });
    await pagina.clock.runFor(3000);
    await pagina.waitForFunction(() => { const e = document.querySelector("#pessoa .iniciais"); return e && !e.dataset.visto; }, null, { timeout: 10000 });
  };
  for (let i = 0; i < 3; i++) {
    await redesenho();
    assert.strictEqual(await quadro.textContent(), porque);
  }
  await cam.getByRole("button", { name: "Fechar vídeo" }).click();
  assert.strictEqual(await quadro.textContent(), "▶");

  // A card's button reached from the keyboard keeps the focus across the redraws: the
  // new button of the same card with the same text takes it, and Enter still works.
  const girar = cam.getByRole("button", { name: "Girar imagem" });
  await girar.focus();
  await girar.evaluate((e) => { e.dataset.visto = "1"; });
  for (let i = 0; i < 2; i++) {
    await redesenho();
    assert.deepStrictEqual(
      await pagina.evaluate(() => { const a = document.activeElement; return a.tagName === "BUTTON" ? [a.textContent, a.closest(".cartao")?.dataset.chave, a.dataset.visto] : a.tagName; }),
      ["Girar imagem", "cam1", undefined]);
  }
  await pagina.keyboard.press("Enter");
  await esperarAte(async () => (await farm.config()).cameras[0].girar === 90, "a imagem não girou pelo teclado");

  // The role list keeps its element while it has the focus, and is drawn again once it has not.
  await pagina.locator("a.secao[data-secao=computador]").click();
  const papel = pagina.locator("#papel");
  await papel.focus();
  await papel.evaluate((e) => { e.dataset.visto = "1"; });
  for (let i = 0; i < 2; i++) {
    await redesenho();
    assert.deepStrictEqual(await papel.evaluate((e) => [e.dataset.visto, document.activeElement === e]), ["1", true]);
  }
  await papel.evaluate((e) => e.blur());
  await redesenho();
  assert.strictEqual(await papel.evaluate((e) => e.dataset.visto), undefined);

  assert.strictEqual(await pagina.locator("main img").count(), 0);
  await conferirPagina(pagina, "__x");
  await capturar(pagina, "farm-nomes-compridos");
});
