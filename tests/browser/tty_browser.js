// A real browser at the terminal server: headless Chromium loads a page with xterm.js that
// connects to /pty, types a command, reads the rendered screen back from xterm.js's
// buffer, resizes the terminal with a resize message and checks that the shell saw the
// new size. A screenshot of the page is written at the end, pass or fail.
//
//   node tty_browser.js <ws-url> <chromium> <screenshot.png> <page-port>
//
// The page is served from http://127.0.0.1:<page-port>, the origin the server sees.
//
// Exit status 0 when every check held; otherwise the failure is printed.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { servePage } = require('./page_server');

const [wsURL, chromiumPath, screenshotPath, pagePort] = process.argv.slice(2);
const pageOrigin = `http://127.0.0.1:${pagePort}`;
const xtermDir = path.join(__dirname, 'node_modules', '@xterm', 'xterm');

const page = `<!doctype html>
<html><head><link rel="stylesheet" href="/xterm.css"><script src="/xterm.js"></script></head>
<body style="margin:0;background:#000"><div id="term"></div>
<script>
  const term = new Terminal({ cols: 80, rows: 24 });
  term.open(document.getElementById('term'));
  const ws = new WebSocket(${JSON.stringify(wsURL)});
  ws.binaryType = 'arraybuffer';
  ws.onmessage = (e) => term.write(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
  term.onData((data) => ws.send(data));
  window.ttyOpen = new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  window.screenText = () => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\\n');
  };
  window.resizeTo = (cols, rows) => {
    term.resize(cols, rows);
    ws.send(JSON.stringify({ type: 'resize', cols, rows }));
  };
  term.focus();
</script></body></html>`;

async function main() {
  const pageServer = await servePage(pagePort, {
    '/': ['text/html', page],
    '/xterm.js': ['application/javascript', fs.readFileSync(path.join(xtermDir, 'lib', 'xterm.js'))],
    '/xterm.css': ['text/css', fs.readFileSync(path.join(xtermDir, 'css', 'xterm.css'))],
  });
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  let tab;
  try {
    tab = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    await tab.goto(`${pageOrigin}/`);
    await tab.evaluate(() => window.ttyOpen);

    const waitForScreen = async (text, what) => {
      try {
        await tab.waitForFunction((t) => window.screenText().includes(t), text, { timeout: 15000 });
      } catch (e) {
        throw new Error(`${what}: "${text}" never appeared; the screen:\n${await tab.evaluate(() => window.screenText())}`);
      }
    };

    // Keystrokes as a user types them; only the command's result holds "42ok".
    await tab.keyboard.type('echo $((6*7))ok');
    await tab.keyboard.press('Enter');
    await waitForScreen('42ok', 'typed command');

    await tab.evaluate(() => window.resizeTo(100, 30));
    await tab.keyboard.type('stty size; echo "si""ze-done"');
    await tab.keyboard.press('Enter');
    await waitForScreen('30 100\nsize-done', 'size after the resize');
  } finally {
    if (tab) await tab.screenshot({ path: screenshotPath }).catch(() => {});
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
