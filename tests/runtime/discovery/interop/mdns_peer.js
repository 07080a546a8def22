// The other side of the interoperability test: bonjour-service (on multicast-dns),
// restricted to loopback, driven by lines on standard input:
//   publish NAME|PORT   -> "published NAME" once its probing is done
//   unpublish           -> "unpublished" after its goodbye
//   browse              -> then "up NAME|PORT|ADDRESSES" and "down NAME" as services come and go
// Runs inside the test's network namespace only.
'use strict';
const os = require('os');
const readline = require('readline');
const { Bonjour } = require('bonjour-service');

// The namespace has nothing but loopback, which bonjour-service leaves out of
// its address records; present loopback as an ordinary interface.
os.networkInterfaces = () => ({
  lo: [{ address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '02:00:00:00:00:01', internal: false, cidr: '127.0.0.1/8' }],
});

const bonjour = new Bonjour({ interface: '127.0.0.1', bind: '0.0.0.0', loopback: true });
let service = null;
let browser = null;

function say(line) { process.stdout.write(line + '\n'); }

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const sp = line.indexOf(' ');
  const cmd = sp < 0 ? line : line.slice(0, sp);
  const arg = sp < 0 ? '' : line.slice(sp + 1);
  if (cmd === 'publish') {
    const [name, port] = arg.split('|');
    service = bonjour.publish({ name, type: 'ndi', port: Number(port), host: 'interop-node.local', disableIPv6: true });
    service.on('up', () => say('published ' + service.name));
    service.on('error', (e) => say('error ' + e.message));
  } else if (cmd === 'unpublish') {
    service.stop(() => say('unpublished'));
  } else if (cmd === 'browse') {
    browser = bonjour.find({ type: 'ndi' });
    browser.on('up', (s) => say('up ' + s.name + '|' + s.port + '|' + (s.addresses || []).join(',')));
    browser.on('down', (s) => say('down ' + s.name));
    say('browsing');
  } else if (cmd === 'quit') {
    bonjour.destroy();
    process.exit(0);
  }
});
