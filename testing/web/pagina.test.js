"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { abrirAgente, abrirBalanca, abrirChromium, abrirPagina, enderecoDaPagina, esperar } = require("./agente");
const { capturar, conferirPagina, vigiarLeituras } = require("./leituras");

const hostil = '<img src=x onerror="window.__invadiu=1">';

test("a página mostra como texto o que vem da balança e só abre endereços da web", async (t) => {
  // A scale that answers markup where the weight should be.
  const balanca = await abrirBalanca(["9600", "8", "N", hostil]);
  t.after(() => balanca.fechar());
  const agente = await abrirAgente(
    { porta: balanca.endereco, modo: { baud: 9600, bits: 8, paridade: "N" }, casas: 3,
      balanca_ficha: "javascript:window.__invadiu=2" },
    { BALANCA_PORTA_TESTE: balanca.endereco });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await vigiarLeituras(pagina);
  await pagina.goto(agente.url);

  await pagina.waitForFunction((h) => document.querySelector("#bruto").textContent.includes(h), hostil);
  assert.strictEqual(await pagina.locator("#cartao-balanca img").count(), 0);
  assert.match(await pagina.locator("footer").textContent(), /Zarvelo 1\.12\.28/);

  // The scale's sheet holds a javascript: address, which opens nothing; the farm link opens.
  await pagina.locator("#abrir-ficha").click();
  await pagina.locator("#abrir-farm").click();
  await pagina.waitForFunction(() => window.__abertas.length >= 1);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepStrictEqual(await pagina.evaluate(() => window.__abertas), [agente.url + "farm"]);
  await conferirPagina(pagina, "__invadiu");
  await capturar(pagina, "tela-balanca");
});

// Every user of the computer reads the process list: the browser is handed a
// page that only this user can read, and that page takes it to the screen.
test("o navegador recebe uma página só deste usuário, e ela leva à tela", async (t) => {
  const agente = await abrirAgente({});
  t.after(() => agente.fechar());
  const recebido = await agente.abrirDeNovo();
  assert.ok(path.isAbsolute(recebido), recebido);
  assert.strictEqual(fs.statSync(recebido).mode & 0o777, 0o600);
  assert.strictEqual(fs.statSync(path.dirname(recebido)).mode & 0o777, 0o700);
  const umaVez = new URL(enderecoDaPagina(recebido));
  assert.match(umaVez.pathname, /^\/abrir\//);
  assert.ok(!recebido.includes(umaVez.pathname), recebido);
  assert.ok(!recebido.includes(new URL(agente.url).pathname.slice(1, -1)), recebido);

  const navegador = await abrirChromium(agente.raiz);
  agente.navegadores.push(navegador);
  const pagina = navegador.pages()[0] || (await navegador.newPage());
  await pagina.goto("file://" + recebido);
  await pagina.waitForURL(agente.url, { timeout: 15000 });
  await pagina.waitForFunction(() => /Zarvelo 1\.12\.28/.test(document.querySelector("footer").textContent));
});

test("o peso da balança aparece na página", async (t) => {
  const balanca = await abrirBalanca(["9600", "8", "N", "01250"]);
  t.after(() => balanca.fechar());
  const agente = await abrirAgente(
    { porta: balanca.endereco, modo: { baud: 9600, bits: 8, paridade: "N", continuo: false }, casas: 3 },
    { BALANCA_PORTA_TESTE: balanca.endereco });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await pagina.goto(agente.url);

  await pagina.waitForFunction(() => document.querySelector("#peso").textContent === "1,250 kg");
  assert.strictEqual(await pagina.locator("#situacao").textContent(), "Peso firme");
  assert.match(await pagina.locator("#onde").textContent(), /9600 8N1 Toledo/);
  // The configured scale keeps the step-by-step guide closed.
  assert.strictEqual(await pagina.locator("#guia").isVisible(), false);
  await pagina.waitForFunction(() => Array.from(document.querySelectorAll("#diario li")).some((li) => li.textContent.includes("Usando a balança de ")));
});

test("ligar ao portal mostra o código, uma letra por caixa, e abre o portal", async (t) => {
  const agente = await abrirAgente({});
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await pagina.goto(agente.url);

  await pagina.locator("#ligar").click();
  await pagina.locator("#pareando").waitFor({ state: "visible" });
  const letras = await pagina.locator("#codigo span").allTextContents();
  assert.ok(letras.length >= 4, letras.join(""));
  assert.ok(letras.every((l) => l.length === 1));
  await pagina.waitForFunction(() => window.__abertas.length === 1);
  const [link] = await pagina.evaluate(() => window.__abertas);
  assert.ok(link.startsWith(agente.portal + "/"), link);
  // The code also went to the log the page shows.
  await pagina.waitForFunction((c) => Array.from(document.querySelectorAll("#diario li")).some((li) => li.textContent.includes("Código " + c)), letras.join(""));

  // The user confirms the code in the portal: the card shows the account, and the portal link opens.
  await pedirUrl(link);
  await pagina.locator("#ligado").waitFor({ state: "visible", timeout: 15000 });
  assert.strictEqual(await pagina.locator("#conta").textContent(), "Oficina Teste");
  await pagina.locator("#abrir-balancas").click();
  await pagina.waitForFunction(() => window.__abertas.length === 2);
  assert.strictEqual((await pagina.evaluate(() => window.__abertas))[1], agente.portal + "/zarvelo/impressoras/balancas");

  // Unpairing asks first, then the log shows it, newest first.
  pagina.once("dialog", (d) => d.accept());
  await pagina.locator("#desligar").click();
  await pagina.locator("#desligado").waitFor({ state: "visible" });
  await pagina.waitForFunction(() => (document.querySelector("#diario li") || {}).textContent?.includes("Desligado do portal neste computador."));
});

function pedirUrl(url) {
  return new Promise((ok, falhou) => {
    require("node:http").get(url, (res) => { res.resume(); res.on("end", () => ok(res.statusCode)); }).on("error", falhou);
  });
}

test("sem balança configurada a busca roda e a página mostra o que achou", async (t) => {
  const balanca = await abrirBalanca(["9600", "8", "N", "00730"]);
  t.after(() => balanca.fechar());
  const agente = await abrirAgente({}, { BALANCA_PORTA_TESTE: balanca.endereco });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await pagina.goto(agente.url);

  await pagina.waitForFunction(() => document.querySelector("#peso").textContent === "0,730 kg", null, { timeout: 30000 });
  const linhas = await pagina.locator("#diario li").allTextContents();
  assert.ok(linhas.some((l) => l.includes("Procurando a balança em todas as portas...")), linhas.join("\n"));
  assert.ok(linhas.some((l) => l.includes("Achei!")), linhas.join("\n"));
  // The search button is back once the search ended.
  await pagina.waitForFunction(() => !document.querySelector("#procurar").disabled);
  await pagina.locator("#procurar").click();
  await pagina.waitForFunction(() => Array.from(document.querySelectorAll("#diario li")).filter((li) => li.textContent.includes("Procurando a balança em todas as portas...")).length >= 2, null, { timeout: 15000 });
});

test("a lista de cabos USB, lida de novo a cada 2 s, deixa o foco no botão do driver", async (t) => {
  const agente = await abrirAgente({});
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  const usb = [
    { nome: "Cabo A", porta: "/dev/ttyUSB0", ok: false, chip: "CH340", driver: "https://exemplo.invalid/ch340" },
    { nome: "Cabo B", porta: "/dev/ttyUSB1", ok: false, chip: "CH340", driver: "https://exemplo.invalid/ch340-b" },
  ];
  await pagina.route("**/api/usb", (rota) => rota.fulfill({ json: { usb } }));
  const pedidos = [];
  await pagina.route("**/api/abrir", (rota) => { pedidos.push(rota.request().postDataJSON()); return rota.fulfill({ json: {} }); });
  await pagina.goto(agente.url);
  await pagina.locator("#guia").waitFor({ state: "visible" });

  // The second of two buttons with the same text has the focus while the list is drawn twice again.
  const segundo = pagina.locator("#usb button").nth(1);
  await segundo.focus();
  for (let i = 0; i < 2; i++) {
    await segundo.evaluate((e) => { e.dataset.visto = "1"; });
    await pagina.waitForFunction(() => { const b = document.querySelectorAll("#usb button")[1]; return b && !b.dataset.visto; }, null, { timeout: 10000 });
    assert.ok(await segundo.evaluate((e) => document.activeElement === e));
  }
  await pagina.keyboard.press("Enter");
  await esperar(() => pedidos.length === 1);
  assert.deepStrictEqual(pedidos, [{ Onde: "driver", Url: "https://exemplo.invalid/ch340-b" }]);
});

// The search cannot find a scale that speaks 57600 baud, which none of its
// modes tries; the help sentence it leaves names the way to the listening
// test, which finds it. The scale's port has markup for a name.
test("a frase de ajuda leva ao teste da porta, que acha a balança; o ajuste à mão guarda 0 (gramas); a atualização diz por que parou", async (t) => {
  const balanca = await abrirBalanca(["57600", "8", "N", "01250"]);
  t.after(() => balanca.fechar());
  const pasta = fs.mkdtempSync(path.join(require("node:os").tmpdir(), "zarvelo-porta-"));
  t.after(() => fs.rmSync(pasta, { recursive: true, force: true }));
  const porta = path.join(pasta, hostil.replaceAll("/", ""));
  fs.symlinkSync(balanca.endereco, porta);
  const agente = await abrirAgente({}, { BALANCA_PORTA_TESTE: porta });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await vigiarLeituras(pagina);
  await pagina.goto(agente.url);

  await pagina.waitForFunction(() => document.querySelector("#aviso").textContent.includes("Siga o passo a passo"), null, { timeout: 60000 });
  const aviso = await pagina.locator("#aviso").textContent();
  const [, botao, dentro] = aviso.match(/use (.+?) › (.+?)\.$/);
  await pagina.getByRole("button", { name: botao, exact: true }).click();
  const manual = pagina.locator("#manual");
  const testar = manual.getByRole("button", { name: new RegExp("^" + dentro) });
  assert.strictEqual(await testar.count(), 1, "a frase manda para um botão que não existe: " + dentro);
  await pagina.waitForFunction(() => document.querySelector("#m-porta").options.length > 0);
  assert.strictEqual(await manual.locator("#m-porta option").first().textContent(), porta);
  await manual.locator("#m-porta").selectOption(porta);
  await manual.locator("#m-baud").selectOption("57600");
  await testar.click();
  await pagina.waitForFunction(() => document.querySelector("#e-estado").textContent === "Achei a balança: 57600 8N1 Toledo", null, { timeout: 30000 });
  await pagina.waitForFunction(() => document.querySelector("#onde").textContent.endsWith("57600 8N1 Toledo"));
  assert.strictEqual(await pagina.locator("#aviso").textContent(), "");

  // The manual setting: the decimals the page offers, and 0 kept as whole grams.
  assert.deepStrictEqual(await manual.locator("#m-casas option").allTextContents(), ["3", "2", "0 (gramas)"]);
  await manual.locator("#m-casas").selectOption({ label: "0 (gramas)" });
  await manual.locator("#m-bits").selectOption("8N");
  await manual.locator("#m-modo").selectOption("0");
  await manual.getByRole("button", { name: "Usar este ajuste" }).click();
  const linha = `Ajuste à mão: ${porta}, 57600 8N1 Toledo, 0 casas (por a janela do programa).`;
  await pagina.waitForFunction((l) => Array.from(document.querySelectorAll("#diario li")).some((li) => li.textContent.endsWith(l)), linha);
  // The panel closes once the setting is used, and stays closed.
  await new Promise((r) => setTimeout(r, 1200));
  assert.strictEqual(await manual.isVisible(), false);
  const e = await pagina.evaluate(async () => (await fetch(location.pathname.replace(/\/$/, "") + "/api/estado")).json());
  assert.deepStrictEqual([e.porta, e.casas], [porta, 0]);
  // The update: the fake portal publishes nothing, and the log says why.
  await pagina.locator("#atualizar").click();
  await esperar(async () => (await pagina.locator("#diario li").allTextContents()).some((l) => l.includes("Atualização: ")));
  assert.strictEqual(await pagina.locator("main img").count(), 0);
  await conferirPagina(pagina, "__invadiu");
  await capturar(pagina, "tela-ajuste-e-teste");
});

// The farm page on this computer's own screen, in the whole program: a station
// with a scale, where the role is chosen here and only here.
test("a farm na tela deste computador: a estação, sua balança e o papel escolhido aqui", async (t) => {
  const balanca = await abrirBalanca(["9600", "8", "N", "00730"]);
  t.after(() => balanca.fechar());
  const agente = await abrirAgente(
    { porta: balanca.endereco, modo: { baud: 9600, bits: 8, paridade: "N", continuo: false }, casas: 3, nome: hostil },
    { BALANCA_PORTA_TESTE: balanca.endereco });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  await vigiarLeituras(pagina);
  await pagina.goto(agente.url + "farm");

  await pagina.locator("#pessoa", { hasText: "Sem login" }).waitFor();
  assert.strictEqual(await pagina.locator("#nome-farm").textContent(), hostil);
  const secoes = await pagina.locator("a.secao").evaluateAll((l) => l.map((a) => a.dataset.secao));
  assert.deepStrictEqual(secoes, ["impressoras", "balancas", "computador", "atualizacao"]);
  await pagina.getByText("As impressoras aparecem no servidor da farm.").waitFor();

  await pagina.locator("a.secao[data-secao=balancas]").click();
  await pagina.waitForFunction(() => (document.querySelector("#peso") || {}).textContent === "0.730", null, { timeout: 15000 });
  assert.strictEqual(await pagina.locator("a.secao[data-secao=balancas] .apagado").textContent(), "1");

  // The role is offered here (not on the network), as the state says.
  await pagina.locator("a.secao[data-secao=computador]").click();
  const papel = pagina.locator("#papel");
  assert.strictEqual(await papel.inputValue(), "estacao");
  await papel.selectOption("estacao");
  const e = await pagina.evaluate(async () => (await fetch(location.pathname.replace(/\/farm$/, "/api/farm/estado"))).json());
  assert.deepStrictEqual([e.papel, e.na_rede, e.sem_login], ["estacao", false, true]);
  assert.strictEqual(await pagina.locator("#s-computador tr", { hasText: "Nome" }).locator("td").textContent(), hostil);

  await pagina.locator("a.secao[data-secao=atualizacao]").click();
  await pagina.locator("#s-atualizacao").getByRole("button", { name: "Conferir agora" }).click();
  await pagina.locator("#s-atualizacao").getByText("Instalada: 1.12.28").waitFor();
  assert.strictEqual(await pagina.locator("main img").count(), 0);
  await conferirPagina(pagina, "__invadiu");
  await capturar(pagina, "tela-farm-estacao");
});
