// A real browser following an agent run: headless Chromium loads a page from the
// frontend's origin that follows the run proxy's /stream with EventSource (credentials
// on, so CORS is checked for real) and sends commands with fetch (JSON bodies with
// credentials, so every command is preflighted). Mid-run the page drops its stream and
// opens a new one from the last seq it saw, while a command it sent makes the run record
// events; at the end it sends "end" and waits for the done frame.
//
//   node run_browser.js <proxy-url> <chromium> <page-port> [reload]
//
// With "reload", the page follows the run's first turn (a long one), is reloaded, and
// follows it again from the start: the whole transcript must come back (the run proxy
// replays it from its journal, not only its newest frames), then it ends the run.
//
// Prints one JSON line {"ids":[...],"kinds":[...],"done":true,...} with what the page
// saw, and exits 0 when every check held; otherwise the failure is printed.
'use strict';

const { chromium } = require('playwright-core');
const { servePage } = require('./page_server');

const [proxyURL, chromiumPath, pagePort, mode] = process.argv.slice(2);
const pageOrigin = `http://127.0.0.1:${pagePort}`;

const page = `<!doctype html>
<html><body><script>
  const proxy = ${JSON.stringify(proxyURL)};
  window.seen = [];        // {id, kind} of every event frame, in arrival order
  window.doneFrames = 0;
  window.errors = [];
  let source = null;
  window.follow = (lastSeq) => {
    const url = proxy + '/stream' + (lastSeq > 0 ? '?lastSeq=' + lastSeq : '');
    source = new EventSource(url, { withCredentials: true });
    const onEvent = (e) => window.seen.push({ id: Number(e.lastEventId), kind: e.type });
    // EventSource delivers named events only to listeners of that name: every kind a run records.
    for (const kind of ['session_identity', 'resumed_session', 'user_message', 'command_state',
                        'message_delta', 'tool_call', 'tool_result', 'agent_question', 'human_reply',
                        'turn_complete', 'session_complete', 'session_error', 'harness_crashed', 'gap']) {
      source.addEventListener(kind, onEvent);
    }
    source.addEventListener('done', () => { window.doneFrames++; source.close(); });
    source.onerror = () => { if (window.doneFrames === 0) window.errors.push('stream error'); };
  };
  window.drop = () => source.close();
  window.lastId = () => window.seen.length ? window.seen[window.seen.length - 1].id : 0;
  window.command = async (body) => {
    const r = await fetch(proxy + '/command', {
      method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    return r.status;
  };
  window.queued = async () => {
    const r = await fetch(proxy + '/command', { credentials: 'include' });
    return (await r.json()).length;
  };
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
    const consoleErrors = [];
    tab.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    await tab.goto(`${pageOrigin}/`);
    const waitFor = async (fn, arg, what) => {
      try {
        await tab.waitForFunction(fn, arg, { timeout: 20000, polling: 20 });
      } catch (e) {
        const seen = await tab.evaluate(() => JSON.stringify(window.seen));
        throw new Error(`${what} never happened; the page saw ${seen}; console: ${consoleErrors.join(' | ')}`);
      }
    };
    const turns = () => tab.evaluate(() => window.seen.filter((e) => e.kind === 'turn_complete').length);

    await tab.evaluate(() => window.follow(0));
    await waitFor(() => window.seen.some((e) => e.kind === 'turn_complete'), null, 'the first turn_complete');
    if (mode === 'reload') return await reloaded(tab, waitFor, consoleErrors);

    // Off the stream: a queued prompt starts the next turn, which the page does not see.
    await tab.evaluate(() => window.drop());
    const lastBefore = await tab.evaluate(() => window.lastId());
    const status = await tab.evaluate(() => window.command({ commandId: 'b1', text: 'second turn', mode: 'queued' }));
    if (status !== 200) throw new Error(`the prompt command answered ${status}`);
    await waitFor(async () => (await window.queued()) === 0, null, 'the loop taking the prompt');

    // Back from the last seq seen: the replay fills the gap.
    await tab.evaluate((last) => window.follow(last), lastBefore);
    await waitFor(() => window.seen.filter((e) => e.kind === 'turn_complete').length >= 2, null,
      'the second turn_complete');
    const endStatus = await tab.evaluate(() => window.command({ commandId: 'b2', mode: 'end' }));
    if (endStatus !== 200) throw new Error(`the end command answered ${endStatus}`);
    await waitFor(() => window.doneFrames > 0, null, 'the done frame');

    const result = await tab.evaluate(() => ({
      ids: window.seen.map((e) => e.id),
      kinds: window.seen.map((e) => e.kind),
      done: window.doneFrames,
      errors: window.errors,
    }));
    result.lastBefore = lastBefore;
    result.turns = await turns();
    console.log(JSON.stringify(result));
    result.ids.forEach((id, i) => {
      if (id !== i + 1) throw new Error(`frame ${i} has id ${id}, expected ${i + 1}: ${result.ids}`);
    });
    if (result.ids.length <= lastBefore + 1) throw new Error('nothing was replayed after the reconnect');
    if (result.errors.length) throw new Error(`stream errors before done: ${result.errors}`);
    if (consoleErrors.length) throw new Error(`console errors: ${consoleErrors.join(' | ')}`);
  } finally {
    await browser.close();
    pageServer.close();
  }
}

// The page reloaded after the first turn shows the whole transcript again, from seq 1.
async function reloaded(tab, waitFor, consoleErrors) {
  const before = await tab.evaluate(() => window.seen.length);
  await tab.reload();
  await tab.evaluate(() => window.follow(0));
  await waitFor((n) => window.seen.length >= n, before, 'the whole transcript after the reload');
  const endStatus = await tab.evaluate(() => window.command({ commandId: 'r1', mode: 'end' }));
  if (endStatus !== 200) throw new Error(`the end command answered ${endStatus}`);
  await waitFor(() => window.doneFrames > 0, null, 'the done frame');
  const result = await tab.evaluate(() => ({
    ids: window.seen.map((e) => e.id),
    kinds: window.seen.map((e) => e.kind),
    done: window.doneFrames,
    errors: window.errors,
  }));
  result.before = before;
  console.log(JSON.stringify({ ids: result.ids, done: result.done, before, gaps: result.kinds.filter((k) => k === 'gap').length }));
  result.ids.forEach((id, i) => {
    if (id !== i + 1) throw new Error(`frame ${i} has id ${id}, expected ${i + 1}`);
  });
  if (result.kinds.includes('gap')) throw new Error('a gap after the reload');
  if (result.errors.length) throw new Error(`stream errors before done: ${result.errors}`);
  if (consoleErrors.length) throw new Error(`console errors: ${consoleErrors.join(' | ')}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
