// HTTPS servers for the HTTP client tests, on 127.0.0.1 with ephemeral ports:
//   localhost  — certificate for DNS:localhost from the test CA
//   otherhost  — certificate for another host name from the same CA
// Each answers 200 with a JSON echo of the request. Writes DIR/ports.json once listening.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const dir = process.argv[2];
const read = (f) => fs.readFileSync(path.join(dir, f));
const ports = {};
const names = ['localhost', 'otherhost'];
let pending = names.length;

for (const name of names) {
  const server = https.createServer({ key: read(`${name}.key`), cert: read(`${name}.crt`) }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = JSON.stringify({ server: name, method: req.method, url: req.url, body: Buffer.concat(chunks).toString('utf8') });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Connection': 'close' });
      res.end(body);
    });
  });
  server.listen(0, '127.0.0.1', () => {
    ports[name] = server.address().port;
    if (--pending === 0) {
      fs.writeFileSync(path.join(dir, 'ports.json.tmp'), JSON.stringify(ports));
      fs.renameSync(path.join(dir, 'ports.json.tmp'), path.join(dir, 'ports.json'));
    }
  });
}
// The fixture's cleanup normally ends us; never outlive a forgotten run by much.
setTimeout(() => process.exit(0), 60 * 60 * 1000).unref();
