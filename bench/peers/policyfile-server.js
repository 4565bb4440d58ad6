// Peer for the benchmarks: the node-policyfile module serving the same default policy, NUL-ended.
// usage: node policyfile-server.js PORT POLICY_FILE
'use strict';
const fs = require('fs');
const path = require('path');
const modulePath = fs.existsSync('/usr/share/nodejs/policyfile') ? '/usr/share/nodejs/policyfile' : 'policyfile';
const policyfile = require(modulePath);

const port = Number(process.argv[2]);
const policy = fs.readFileSync(process.argv[3]);
const server = policyfile.createServer({ log: false }, ['*:23']);
// The module compiles its own document from the origins; serve ours byte for byte instead.
server.compile = function compile() {
  this.buffer = Buffer.concat([policy, Buffer.from([0])]);
  return this;
};
server.compile();
server.listen(port, function listening() {
  process.stdout.write('listening ' + port + '\n');
});
