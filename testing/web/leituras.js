// What a page reads of the API's answers, checked against the forms the API
// is tested to send (zarvelo/web/formas.json); and the other checks every
// page test makes before it ends: no markup of a fixture ran, nothing
// undefined reached the screen, and the screenshots in both colour schemes.
"use strict";
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");

const formas = JSON.parse(fs.readFileSync(path.join(__dirname, "..", "..", "zarvelo", "web", "formas.json"), "utf8"));

// Runs in the page before its own script: every JSON answer of the API comes
// back wrapped, and each key the page asks of it is written down as a path
// (the action, then keys, "[]" for an item of a list).
function vigiar() {
  const lidas = new Set();
  window.__lidas = () => [...lidas].map((x) => JSON.parse(x));
  // Asked by the language itself (promises, JSON.stringify), not by the page.
  const daLinguagem = new Set(["then", "toJSON"]);
  const proprio = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const envolver = (v, caminho) => {
    if (v === null || typeof v !== "object") return v;
    return new Proxy(v, {
      get(alvo, k, rec) {
        const x = Reflect.get(alvo, k, rec);
        if (typeof k !== "string" || daLinguagem.has(k)) return x;
        if (Array.isArray(alvo)) return /^\d+$/.test(k) ? envolver(x, [...caminho, "[]"]) : x;
        if (!proprio(alvo, k) && k in Object.prototype) return x;
        lidas.add(JSON.stringify([...caminho, k]));
        return envolver(x, [...caminho, k]);
      },
      has(alvo, k) {
        if (typeof k === "string" && !Array.isArray(alvo)) lidas.add(JSON.stringify([...caminho, k]));
        return Reflect.has(alvo, k);
      },
    });
  };
  const original = window.fetch;
  window.fetch = async function (...args) {
    const r = await original.apply(this, args);
    const m = new URL(r.url, location.href).pathname.match(/\/api\/(farm\/)?([a-z-]+)$/);
    if (m) {
      const json = r.json.bind(r);
      const acao = (m[1] ? "" : "tela/") + m[2];
      r.json = async () => envolver(await json(), [acao]);
    }
    return r;
  };
}

// Whether the path names a key of the action's form; true for actions without one.
function temNaForma(passos) {
  let f = formas[passos[0]];
  if (typeof f === "string" && f.startsWith("@")) f = formas[f.slice(1)];
  if (f === undefined) return true;
  for (const p of passos.slice(1)) {
    if (f === "qualquer") return true;
    if (p === "[]") {
      if (!Array.isArray(f)) return false;
      f = f[0];
    } else if (f !== null && typeof f === "object" && !Array.isArray(f)) {
      if (Object.hasOwn(f, p)) f = f[p];
      else if (Object.hasOwn(f, p + "?")) f = f[p + "?"];
      else if (Object.hasOwn(f, "*")) f = f["*"];
      else return false;
    } else return false;
  }
  return true;
}

async function vigiarLeituras(pagina) {
  await pagina.addInitScript(vigiar);
}

// `marca`: the global the hostile fixture's markup would set if it ran.
async function conferirPagina(pagina, marca) {
  const lidas = await pagina.evaluate(() => (window.__lidas ? window.__lidas() : null));
  assert.ok(lidas, "a página não foi vigiada");
  const fora = lidas.filter((p) => !temNaForma(p)).map((p) => (p[0] + ":" + p.slice(1).join(".")).replaceAll(".[]", "[]"));
  assert.deepStrictEqual(fora, [], "a página lê chaves que a API não manda");
  assert.strictEqual(await pagina.evaluate((m) => window[m], marca), undefined, "a marcação de um aparelho rodou");
  const texto = await pagina.locator("body").innerText();
  assert.doesNotMatch(texto, /\bundefined\b|\bnull\b|\bNaN\b|\[object Object\]/, "chegou à tela um valor que a API não mandou");
}

// Light and dark, kept under the build folder (ZARVELO_CAPTURAS) for a human look.
async function capturar(pagina, nome) {
  const pasta = process.env.ZARVELO_CAPTURAS;
  if (!pasta) return;
  fs.mkdirSync(pasta, { recursive: true });
  for (const esquema of ["light", "dark"]) {
    await pagina.emulateMedia({ colorScheme: esquema });
    const arquivo = path.join(pasta, `${nome}-${esquema}.png`);
    await pagina.screenshot({ path: arquivo, fullPage: true });
    assert.ok(fs.statSync(arquivo).size > 1000, arquivo);
  }
  await pagina.emulateMedia({ colorScheme: null });
}

module.exports = { capturar, conferirPagina, temNaForma, vigiarLeituras };
