"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { abrirAgente, abrirBalanca, abrirPagina } = require("./agente");

const hostil = '<img src=x onerror="window.__invadiu=1">Balcão';

test("a página mostra como texto o que vem de fora e só abre endereços da web", async (t) => {
  const agente = await abrirAgente({
    chave: "chave-de-teste", nome: hostil, conta: "<b>Oficina</b>", balanca_ficha: "javascript:window.__invadiu=2",
  });
  t.after(() => agente.fechar());
  const pagina = await abrirPagina(t, agente);
  const pedidos = [];
  pagina.on("request", (r) => { if (r.url().includes("/api/abrir")) pedidos.push(r.postData()); });
  await pagina.goto(agente.url);

  await pagina.locator("#ligado").waitFor({ state: "visible" });
  assert.strictEqual(await pagina.locator("#nome").textContent(), hostil);
  assert.strictEqual(await pagina.locator("#conta").textContent(), "<b>Oficina</b>");
  assert.strictEqual(await pagina.locator("#ligado img, #ligado b").count(), 0);
  assert.match(await pagina.locator("footer").textContent(), /Zarvelo 1\.12\.28/);

  // The portal's card link opens in a new tab; the sheet's javascript: address opens nothing.
  await pagina.locator("#abrir-ficha").click();
  await pagina.locator("#abrir-balancas").click();
  await pagina.waitForFunction(() => window.__abertas.length >= 1);
  const abertas = await pagina.evaluate(() => window.__abertas);
  assert.deepStrictEqual(abertas.length, 1, JSON.stringify([abertas, pedidos]));
  assert.strictEqual(abertas[0], agente.portal + "/zarvelo/impressoras/balancas");
  assert.strictEqual(await pagina.evaluate(() => window.__invadiu), undefined);

  // Unpairing asks first, then the log shows it, newest first.
  pagina.once("dialog", (d) => d.accept());
  await pagina.locator("#desligar").click();
  await pagina.locator("#desligado").waitFor({ state: "visible" });
  await pagina.waitForFunction(() => (document.querySelector("#diario li") || {}).textContent?.includes("Desligado do portal neste computador."));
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
});
