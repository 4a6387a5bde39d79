// kestrova-bridge, measured: the camera's last byte of a frame to that frame drawn on the page's
// canvas (median and 99th percentile), the CPU the bridge and the browser spend per live channel,
// and pictures lost with several channels on one page.
//
//   node latency.mjs [--size 1280x720] [--fps 25] [--seconds 15] [--channels 1|4]
// Needs KESTROVA_BUILD (the build folder) and KESTROVA_SOURCE; run through build/bench/bench_bridge.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { tempDir, startCamera, startBridge, launchBrowser, pageWaitFor, chromiumMissing } from '../../tests/bridge/harness.mjs';

const opts = { size: '1280x720', fps: 25, seconds: 15, channels: 1 };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
opts.fps = parseInt(opts.fps, 10);
opts.seconds = parseFloat(opts.seconds);
opts.channels = parseInt(opts.channels, 10);
if (chromiumMissing()) {
    console.log('Chromium is not installed: nothing measured');
    process.exit(0);
}

const dir = tempDir('kestrova-bridge-bench-');
const video = path.join(dir, 'live.h264');
// A moving picture at the camera's usual rate and size: a key frame a second, no B-frames.
const ff = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc2=size=${opts.size}:rate=${opts.fps}`, '-t', '4', '-c:v', 'libx264', '-profile:v', 'main', '-g',
    String(opts.fps), '-bf', '0', '-b:v', '2M', '-pix_fmt', 'yuv420p', '-f', 'h264', video]);
if (ff.status !== 0) throw new Error('ffmpeg: ' + ff.stderr);
const frameLog = path.join(dir, 'frames.log');
const camera = await startCamera(['--video', video, '--fps', String(opts.fps), '--frame-log', frameLog]);
const bridge = await startBridge(camera, dir);
const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.addInitScript(() => { window.__kestrovaMeasure = true; });
if (opts.canvas === '2d') {
    // The page's canvases without WebGL (the bridge's script then draws with the 2D context).
    await page.addInitScript(() => {
        const get = HTMLCanvasElement.prototype.getContext;
        HTMLCanvasElement.prototype.getContext = function (t, o) { return t === 'webgl' ? null : get.call(this, t, o); };
    });
}
await page.goto(bridge.url);
await page.goto(bridge.origin + (opts.channels > 1 ? '/multi.html' : '/live.html'));
await pageWaitFor(page, (n) => window.__kestrova && __kestrova.instances.length === n &&
                  __kestrova.instances.every((i) => i.videoFrames > 10), opts.channels, 60000, 'video on every channel');

// CPU time (user + system, seconds) of a process and of every process under it.
function cpuOf(pids) {
    const tick = 100;
    let total = 0;
    for (const pid of pids) {
        try {
            const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
            total += (parseInt(f[11], 10) + parseInt(f[12], 10)) / tick;
        } catch { /* gone */ }
    }
    return total;
}
function browserPids() {
    const out = [];
    for (const p of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(p)) continue;
        try {
            const cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8');
            if (cmd.includes('chromium') && cmd.includes('kestrova-chromium-')) out.push(parseInt(p, 10));
        } catch { /* gone */ }
    }
    return out;
}

const start = await page.evaluate(() => __kestrova.instances.map((i) => ({ frames: i.videoFrames, log: (i.drawLog || []).length })));
const sentBefore = fs.readFileSync(frameLog, 'utf8').trim().split('\n').length;
const bridgeCpu0 = cpuOf([bridge.child.pid]), browserCpu0 = cpuOf(browserPids()), camCpu0 = cpuOf([camera.child.pid]);
const t0 = Date.now();
await page.waitForTimeout(opts.seconds * 1000);
const elapsed = (Date.now() - t0) / 1000;
const bridgeCpu = (cpuOf([bridge.child.pid]) - bridgeCpu0) / elapsed;
const browserCpu = (cpuOf(browserPids()) - browserCpu0) / elapsed;
const camCpu = (cpuOf([camera.child.pid]) - camCpu0) / elapsed;
const end = await page.evaluate(() => __kestrova.instances.map((i) => ({ frames: i.videoFrames, log: i.drawLog || [] })));
const sentLines = fs.readFileSync(frameLog, 'utf8').trim().split('\n');

// Each drawn frame matched to the camera's latest sending of the same bytes before it.
const sends = new Map();
for (const line of sentLines) {
    const [t, size, hash] = line.split(' ');
    const key = hash + '/' + size;
    if (!sends.has(key)) sends.set(key, []);
    sends.get(key).push(parseFloat(t));
}
const toCanvas = [], toFrame = [], toUpload = [], toPage = [], inPage = [];
end.forEach((inst, k) => {
    for (const [hash, size, made, drawn, presented, got] of inst.log.slice(start[k].log)) {
        const times = sends.get(hash + '/' + size) || [];
        // The camera logs a frame after its write returns, which may be a moment after the bridge
        // already has it: the sending nearest to when the bridge had it (the same bytes come again
        // only a loop of the video later).
        let sent = -Infinity;
        for (const t of times) if (Math.abs(t - made) < Math.abs(sent - made)) sent = t;
        if (Math.abs(sent - made) > 1000) continue;
        sent = Math.min(sent, made);
        if (!Number.isFinite(sent) || drawn - sent > 5000) continue;
        toUpload.push(made - sent);
        if (got) {
            toPage.push(got - made);
            inPage.push(drawn - got);
        }
        toCanvas.push(drawn - sent);
        if (presented) toFrame.push(presented - sent);
    }
});
const pct = (a, p) => { const s = a.slice().sort((x, y) => x - y); return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * p))] : NaN; };
const f = (x) => x.toFixed(1);
const sentPerChannel = (sentLines.length - sentBefore) / opts.channels;
const drawer = await page.evaluate(() => __kestrova.instances[0].draw.kind);
console.log(`kestrova-bridge, ${opts.channels} channel(s) of ${opts.size} at ${opts.fps} frames/s, ${drawer} canvas, ${f(elapsed)} s measured`);
console.log(`  camera's last byte -> the bridge has the frame (before the plug-in decodes it): median ${f(pct(toUpload, 0.5))} ms, p99 ${f(pct(toUpload, 0.99))} ms`);
console.log(`  camera's last byte -> frame drawn on the canvas: median ${f(pct(toCanvas, 0.5))} ms, p99 ${f(pct(toCanvas, 0.99))} ms (${toCanvas.length} frames)`);
console.log(`  of which: to the page's WebSocket ${f(pct(toPage, 0.5))} ms median (p99 ${f(pct(toPage, 0.99))}), decoded and drawn there ${f(pct(inPage, 0.5))} ms median (p99 ${f(pct(inPage, 0.99))})`);
console.log(`  camera's last byte -> next animation frame after the draw: median ${f(pct(toFrame, 0.5))} ms, p99 ${f(pct(toFrame, 0.99))} ms`);
end.forEach((inst, k) => {
    const drawn = inst.frames - start[k].frames;
    console.log(`  channel ${k}: ${drawn} frames drawn of about ${Math.round(sentPerChannel)} sent (${f(100 * Math.max(0, 1 - drawn / sentPerChannel))} % not drawn)`);
});
console.log(`  CPU: bridge ${f(100 * bridgeCpu)} % of a core (${f(100 * bridgeCpu / opts.channels)} % per channel), browser ${f(100 * browserCpu)} % (${f(100 * browserCpu / opts.channels)} % per channel), virtual camera ${f(100 * camCpu)} %`);

await browser.close();
await bridge.stop();
await camera.stop();
fs.rmSync(dir, { recursive: true, force: true });
