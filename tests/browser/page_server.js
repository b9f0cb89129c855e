// Serves a test page and its files from loopback, the origin the server under test sees
// (Chromium keeps other pages from reaching loopback servers).
//
//   const server = await servePage(port, { '/': ['text/html', html], ... });
'use strict';

const http = require('http');

function servePage(port, files) {
  const origin = `http://127.0.0.1:${port}`;
  const server = http.createServer((req, res) => {
    const pathname = new URL(req.url, origin).pathname;
    // The browser asks for it on its own; a console error otherwise.
    if (pathname === '/favicon.ico') {
      res.writeHead(204);
      return res.end();
    }
    const file = files[pathname];
    if (!file) {
      res.writeHead(404);
      return res.end('not found');
    }
    res.writeHead(200, { 'Content-Type': file[0] });
    res.end(file[1]);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => resolve(server));
  });
}

module.exports = { servePage };
