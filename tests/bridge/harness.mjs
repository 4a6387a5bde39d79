// What the bridge's browser tests share: the virtual camera and the bridge as child processes on
// loopback, headless Chromium from Debian driven by playwright-core, and pixel helpers.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const build = process.env.KESTROVA_BUILD;
export const source = process.env.KESTROVA_SOURCE;
export const chromiumPath = process.env.KESTROVA_CHROMIUM || '/usr/bin/chromium';
export const SKIP = 77;  // ctest's code for a test that cannot run here
// Waits are this many times longer in builds that run slower (sanitizers, debug).
export const slow = Math.max(1, parseFloat(process.env.KESTROVA_SLOW || '1') || 1);

export function chromiumMissing() { return !fs.existsSync(chromiumPath); }

export function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

// Reads lines from a child's standard output until `done(lines)` is true.
function waitLines(child, done, what, ms = 20000 * slow) {
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`${what} did not start: ${text}`)), ms);
        child.stdout.on('data', (d) => {
            text += d;
            const lines = text.split('\n');
            if (done(lines)) { clearTimeout(timer); resolve(lines); }
        });
        child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} exited (${code}): ${text}`)); });
    });
}

export async function startCamera(extra = []) {
    // The quadrant picture unless the caller gives a video of its own.
    const picture = extra.includes('--video') ? [] : ['--quadrants', '640x360'];
    const child = spawn(path.join(build, 'camsim/kestrova-camsim'), ['--port', '0', ...picture, ...extra],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = await waitLines(child, (l) => l.some((x) => x.startsWith('swflag')), 'the virtual camera');
    const port = (name) => parseInt(lines.find((x) => x.startsWith(name + ' ')).split(':')[1], 10);
    // A command on the camera's standard input; resolves with its answer line starting with `prefix`.
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const ask = (line, prefix) => new Promise((resolve, reject) => {
        const from = out.length;
        const timer = setTimeout(() => reject(new Error(`the camera did not answer ${line}`)), 10000 * slow);
        const look = () => {
            const found = out.slice(from).split('\n').find((l) => l.startsWith(prefix));
            if (found) { clearTimeout(timer); child.stdout.off('data', look); resolve(found); }
        };
        child.stdout.on('data', look);
        child.stdin.write(line + '\n');
    });
    return { child, http: port('http'), binary: port('binary'), ask, stop: () => stop(child) };
}

export async function startBridge(camera, dir) {
    const env = { ...process.env, KESTROVA_AUDIO: 'null' };
    const child = spawn(path.join(build, 'bridge/kestrova-bridge'),
                        ['--camera', `http://127.0.0.1:${camera.http}`, '--bundle', path.join(dir, 'bundle'),
                         '--downloads', path.join(dir, 'downloads'), '--plugin', path.join(build, 'plugin/libkestrova.so')],
                        { stdio: ['ignore', 'pipe', 'pipe'], env });
    let log = '';
    child.stderr.on('data', (d) => { log += d; });
    const lines = await waitLines(child, (l) => l.some((x) => x.startsWith('http://')), 'the bridge');
    const url = lines.find((x) => x.startsWith('http://'));
    const u = new URL(url);
    return { child, url, origin: u.origin, port: parseInt(u.port, 10), log: () => log, stop: () => stop(child) };
}

function stop(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
        child.on('exit', (code) => resolve(code));
        child.kill('SIGTERM');
        setTimeout(() => child.kill('SIGKILL'), 10000).unref();
    });
}

export async function launchBrowser() {
    const require = createRequire(path.join(build, 'tests/bridge/package.json'));
    const { chromium } = require('playwright-core');
    const profile = tempDir('kestrova-chromium-');
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath,
        headless: true,
        viewport: { width: 1280, height: 800 },
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
               '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
    });
    return { context, close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// Opens the bridge's entry URL (which sets the session) and then a camera page.
export async function openPage(browser, bridge, pagePath) {
    const page = browser.context.pages()[0] || await browser.context.newPage();
    page.on('pageerror', (e) => console.log('page error:', e.message));
    page.setDefaultTimeout(30000 * slow);
    page.setDefaultNavigationTimeout(30000 * slow);
    await page.goto(bridge.url);
    await page.goto(bridge.origin + pagePath);
    return page;
}

// Waits until fn() (run in the page) gives a truthy value; returns it.
export async function pageWaitFor(page, fn, arg, ms = 20000, what = 'a condition') {
    try {
        const h = await page.waitForFunction(fn, arg, { timeout: ms * slow, polling: 50 });
        return await h.jsonValue();
    } catch (e) {
        throw new Error(`timed out waiting for ${what}`);
    }
}

// RGBA of canvas pixels at [x, y] points (canvas coordinates), read back through a 2D copy.
export async function canvasPixels(page, points, index = 0) {
    return page.evaluate(({ points, index }) => {
        const c = document.querySelectorAll('canvas.kestrova-view')[index];
        const copy = document.createElement('canvas');
        copy.width = c.width;
        copy.height = c.height;
        const g = copy.getContext('2d');
        g.drawImage(c, 0, 0);
        return points.map(([x, y]) => Array.from(g.getImageData(Math.floor(x), Math.floor(y), 1, 1).data));
    }, { points, index });
}

// The quadrant colour a pixel is nearest to: r, g, b, w, or k for black.
export function colourName(p) {
    const named = { r: [255, 0, 0], g: [0, 255, 0], b: [0, 0, 255], w: [255, 255, 255], k: [0, 0, 0] };
    let best = 'k', bestD = Infinity;
    for (const [n, c] of Object.entries(named)) {
        const d = (p[0] - c[0]) ** 2 + (p[1] - c[1]) ** 2 + (p[2] - c[2]) ** 2;
        if (d < bestD) { best = n; bestD = d; }
    }
    return best;
}

// Runs a page of pages/ in kestrova-host against the camera; its JSON line (prefixed "RESULT ")
// is the answer.
export function runHostPage(camera, page, args = [], timeout = 60 * slow) {
    const r = spawnSync(path.join(build, 'host/kestrova-host'),
                        [path.join(source, 'pages', page), '--plugin', path.join(build, 'plugin/libkestrova.so'),
                         '--size', '640x360', '--arg', 'camera=127.0.0.1', '--arg', `port=${camera.binary}`,
                         '--arg', `webport=${camera.http}`, '--arg', 'quiet=1', '--timeout', String(timeout), ...args],
                        { encoding: 'utf8', env: { ...process.env, KESTROVA_AUDIO: 'null' }, timeout: (timeout + 30) * 1000 });
    const line = (r.stdout || '').split('\n').find((l) => l.startsWith('RESULT '));
    if (r.status !== 0 || !line) throw new Error(`kestrova-host ${page} failed (${r.status}): ${r.stdout}\n${r.stderr}`);
    return JSON.parse(line.slice(7));
}

export function grid(width, height, n = 8) {
    const points = [];
    for (let j = 0; j < n; j++)
        for (let i = 0; i < n; i++) points.push([Math.floor((i + 0.5) * width / n), Math.floor((j + 0.5) * height / n)]);
    return points;
}
