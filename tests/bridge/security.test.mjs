// What the bridge refuses, as a local server any web page can reach must: requests naming another
// host (DNS rebinding), requests without the session cookie, calls and WebSockets from another
// origin, names that are not the plug-in's, oversized messages, a second use of the entry link,
// and anything that would make it a proxy to elsewhere. Plain HTTP from Node on loopback.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import { tempDir, startCamera, startBridge } from './harness.mjs';

const dir = tempDir('kestrova-bridge-security-');
const camera = await startCamera();
const bridge = await startBridge(camera, dir);
const host = `127.0.0.1:${bridge.port}`;

test.after(async () => {
    await bridge.stop();
    await camera.stop();
    fs.rmSync(dir, { recursive: true, force: true });
});

function request({ method = 'GET', path = '/', headers = {}, body, rawTarget }) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: bridge.port, method, path: rawTarget || path,
                                   headers: { Host: host, ...headers } }, (res) => {
            let data = '';
            res.on('data', (d) => { data += d; });
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
        });
        req.on('error', reject);
        if (body !== undefined) req.write(body);
        req.end();
    });
}

let cookie;
const origin = `http://${host}`;
const call = (body, extra = {}) => request({ method: 'POST', path: '/__kestrova/call', body: JSON.stringify(body),
    headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'application/json', ...extra } });

test('the entry link gives an HttpOnly, SameSite=Strict session cookie, once', async () => {
    const token = new URL(bridge.url).searchParams.get('token');
    const wrong = await request({ path: '/__kestrova/enter?token=' + 'f'.repeat(token.length) });
    assert.equal(wrong.status, 403);
    const first = await request({ path: '/__kestrova/enter?token=' + token });
    assert.equal(first.status, 303);
    const set = first.headers['set-cookie'][0];
    assert.match(set, /HttpOnly/);
    assert.match(set, /SameSite=Strict/);
    cookie = set.split(';')[0];
    const again = await request({ path: '/__kestrova/enter?token=' + token });
    assert.equal(again.status, 403, 'a second use of the link is refused');
    const page = await request({ path: '/live.html', headers: { Cookie: cookie } });
    assert.equal(page.status, 200);
    assert.match(page.body, /<script src="\/__kestrova\/bridge.js"><\/script>/, 'our script in the camera\'s page');
});

test('refusals', async (t) => {
    const embed = await request({ method: 'POST', path: '/__kestrova/new', headers: { Cookie: cookie, Origin: origin },
                                  body: JSON.stringify({ attrs: [['type', 'application/x-kestrova'], ['name', '0']], width: 320, height: 180 }) });
    assert.equal(embed.status, 200, embed.body);
    const id = JSON.parse(embed.body).id;

    const cases = [
        ['a Host that is not the bridge (DNS rebinding)', { path: '/live.html', headers: { Cookie: cookie, Host: `camera.example:${bridge.port}` } }, 403],
        ['no session cookie', { path: '/live.html' }, 403],
        ['a wrong session cookie', { path: '/live.html', headers: { Cookie: 'kestrova_session=' + '0'.repeat(64) } }, 403],
        ['a call from another origin', { method: 'POST', path: '/__kestrova/call', headers: { Cookie: cookie, Origin: 'http://evil.example' },
                                          body: JSON.stringify({ id, op: 'invoke', name: 'Close', args: [] }) }, 403],
        ['a call without an Origin', { method: 'POST', path: '/__kestrova/call', headers: { Cookie: cookie },
                                        body: JSON.stringify({ id, op: 'invoke', name: 'Close', args: [] }) }, 403],
        ['a page of another origin', { path: '/live.html', headers: { Cookie: cookie, Origin: 'http://evil.example' } }, 403],
        ['an oversized call', { method: 'POST', path: '/__kestrova/call', headers: { Cookie: cookie, Origin: origin },
                                 body: JSON.stringify({ id, op: 'invoke', name: 'SendCgiToPlugin', args: ['x'.repeat(100000), 1000, 100000] }) }, 413],
        // Refused while it is still being sent: the answer or the end of the connection.
        ['an oversized request body', { method: 'POST', path: '/cgi-bin/CGIProxy.fcgi', headers: { Cookie: cookie },
                                         body: 'x'.repeat(9 << 20) }, [413, 'error EPIPE', 'error ECONNRESET']],
        ['an absolute URL (a proxy request)', { rawTarget: 'http://example.com/', headers: { Cookie: cookie } }, 400],
    ];
    for (const [what, req, status] of cases) {
        await t.test(what, async () => {
            const r = await request(req).catch((e) => ({ status: 'error ' + e.code }));
            if (Array.isArray(status)) assert.ok(status.includes(r.status), `${what}: ${r.status}`);
            else assert.equal(r.status, status, `${what}: ${r.body || ''}`);
        });
    }

    await t.test('a CONNECT (a tunnel elsewhere)', async () => {
        const line = await new Promise((resolve, reject) => {
            const s = net.connect(bridge.port, '127.0.0.1');
            s.write(`CONNECT example.com:443 HTTP/1.1\r\nHost: ${host}\r\nCookie: ${cookie}\r\n\r\n`);
            let data = '';
            s.on('data', (d) => { data += d; if (data.includes('\r\n')) { s.destroy(); resolve(data.split('\r\n')[0]); } });
            s.on('error', reject);
        });
        assert.match(line, /^HTTP\/1.1 40[05]/);
    });

    await t.test('names that are not the plug-in\'s', async () => {
        for (const body of [{ id, op: 'invoke', name: 'NotAMethod', args: [] }, { id, op: 'invoke', name: 'toString', args: [] },
                            { id, op: 'get', name: 'Login', args: [] }, { id, op: 'set', name: 'constructor', args: ['x'] },
                            { id, op: 'delete', name: 'Areas', args: [] }]) {
            const r = await call(body);
            assert.equal(r.status, 200);
            const a = JSON.parse(r.body);
            assert.equal(a.ok, false, JSON.stringify(body));
            assert.match(a.error, /not a name of the plug-in/);
        }
        const ok = JSON.parse((await call({ id, op: 'get', name: 'RecordPath', args: [] })).body);
        assert.equal(ok.ok, true, 'a real property reads');
        assert.equal(typeof ok.value, 'string');
    });

    await t.test('bad call messages', async () => {
        for (const body of ['{', '[]', '{"id":"x"}', JSON.stringify({ id: 9999, op: 'invoke', name: 'Close', args: [] }),
                            JSON.stringify({ id, op: 'invoke', name: 'Open', args: [[1, 2]] })]) {
            const r = await request({ method: 'POST', path: '/__kestrova/call', body,
                                      headers: { Cookie: cookie, Origin: origin, 'Content-Type': 'application/json' } });
            assert.ok(r.status === 400 || (r.status === 200 && JSON.parse(r.body).ok === false), `${body}: ${r.status} ${r.body}`);
        }
    });
});

// A WebSocket handshake; resolves with the socket and the status line.
function upgrade(headers) {
    return new Promise((resolve, reject) => {
        const s = net.connect(bridge.port, '127.0.0.1');
        const key = crypto.randomBytes(16).toString('base64');
        let head = `GET /__kestrova/ws?id=0 HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                   `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n`;
        for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
        s.write(head + '\r\n');
        let data = Buffer.alloc(0);
        s.on('data', (d) => {
            data = Buffer.concat([data, d]);
            const end = data.indexOf('\r\n\r\n');
            if (end >= 0 && !s.answered) {
                s.answered = true;
                resolve({ socket: s, status: parseInt(data.toString('latin1').split(' ')[1], 10) });
            }
        });
        s.on('error', reject);
    });
}

test('WebSockets: another origin or no cookie are refused, an oversized message ends the socket', async () => {
    const foreign = await upgrade({ Cookie: cookie, Origin: 'http://evil.example' });
    assert.equal(foreign.status, 403);
    foreign.socket.destroy();
    const anonymous = await upgrade({ Origin: origin });
    assert.equal(anonymous.status, 403);
    anonymous.socket.destroy();

    const ws = await upgrade({ Cookie: cookie, Origin: origin });
    assert.equal(ws.status, 101);
    // One masked text frame of 100000 bytes: more than a message may be.
    const n = 100000;
    const header = Buffer.from([0x81, 0xFF, 0, 0, 0, 0, 0, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, 1, 2, 3, 4]);
    const closed = new Promise((resolve) => ws.socket.on('close', resolve));
    ws.socket.write(Buffer.concat([header, Buffer.alloc(n, 0x61)]));
    const timer = setTimeout(() => ws.socket.destroy(new Error('still open')), 10000);
    await closed;
    clearTimeout(timer);
    assert.ok(!ws.socket.destroyed || ws.socket.errored === null || ws.socket.errored === undefined,
              'the bridge closed the socket itself');
});

test('the bridge listens on 127.0.0.1 only', async () => {
    const r = await new Promise((resolve) => {
        const s = net.connect({ port: bridge.port, host: '127.0.0.2' });
        s.on('connect', () => { s.destroy(); resolve('connected'); });
        s.on('error', (e) => resolve(e.code));
    });
    assert.equal(r, 'ECONNREFUSED');
});
