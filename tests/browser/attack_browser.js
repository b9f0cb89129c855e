// A page of another origin trying what a malicious site would: headless Chromium loads a
// page from its own loopback port and, from there, aims at the run proxy and the terminal
// server of the sandbox.
//
//   node attack_browser.js <chromium> <page-port> [--proxy <proxy-url>] [--tty <ws-url>]
//
// Against the run proxy: a no-cors POST of a text/plain body to /command (a "simple"
// request: the browser sends it without asking first, and a page needs no answer for it
// to do harm), a JSON POST with credentials (which the browser preflights), and a no-cors
// POST to /command/remove. Against the terminal: a WebSocket to /pty that, if it opens,
// types a command and reads what comes back.
//
// Prints one JSON line with what the page saw of each attempt and exits 0; whether
// anything reached the agent or started a shell is for the caller to check on the servers.
'use strict';

const { chromium } = require('playwright-core');
const { servePage } = require('./page_server');

const [chromiumPath, pagePort, ...rest] = process.argv.slice(2);
const targets = {};
for (let i = 0; i + 1 < rest.length; i += 2) targets[rest[i].replace(/^--/, '')] = rest[i + 1];

const page = `<!doctype html>
<html><body><script>
  // Each attempt resolves to a short text: what the page could tell of the outcome.
  const settle = (p) => p.then((r) => 'answered ' + r, (e) => 'failed ' + e.name);
  window.simplePost = (url, body) => settle(fetch(url, {
    method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body,
  }).then((r) => r.type));
  window.jsonPost = (url, body) => settle(fetch(url, {
    method: 'POST', credentials: 'include',
    headers: { 'Content-Type': 'application/json' }, body,
  }).then((r) => r.status));
  window.shell = (url) => new Promise((resolve) => {
    let output = '';
    let opened = false;
    const ws = new WebSocket(url);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      opened = true;
      ws.send('echo PWNED-$((6*7))\\r');
      setTimeout(() => ws.close(), 2000);
    };
    ws.onmessage = (e) => { output += typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data); };
    ws.onclose = (e) => resolve({ opened, code: e.code, pwned: output.includes('PWNED-42') });
  });
</script></body></html>`;

async function main() {
  const pageServer = await servePage(pagePort, { '/': ['text/html', page] });
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${pagePort}/`);
    const seen = {};
    if (targets.proxy) {
      const prompt = JSON.stringify({ commandId: 'attack-1', text: 'PWNED', mode: 'queued' });
      seen.simple = await tab.evaluate(([u, b]) => window.simplePost(u, b), [`${targets.proxy}/command`, prompt]);
      const json = JSON.stringify({ commandId: 'attack-2', text: 'PWNED', mode: 'queued' });
      seen.json = await tab.evaluate(([u, b]) => window.jsonPost(u, b), [`${targets.proxy}/command`, json]);
      const remove = JSON.stringify({ commandId: 'keep-me' });
      seen.remove = await tab.evaluate(([u, b]) => window.simplePost(u, b),
        [`${targets.proxy}/command/remove`, remove]);
    }
    if (targets.tty) seen.shell = await tab.evaluate((u) => window.shell(u), targets.tty);
    console.log(JSON.stringify(seen));
  } finally {
    await browser.close();
    pageServer.close();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
