// A camera's live page through the bridge in headless Chromium: login and live video, the same
// reports and the same zoomed and panned pictures as in kestrova-host, full screen on a double
// click, a local recording that ffprobe reads, the camera's sound and talk with Chromium's fake
// microphone, and the snapshot window as a page dialog whose save is a download.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { SKIP, slow, chromiumMissing, tempDir, startCamera, startBridge, launchBrowser, openPage, pageWaitFor,
         canvasPixels, colourName, runHostPage, grid } from './harness.mjs';

if (chromiumMissing()) {
    console.log('Chromium is not installed: skipped');
    process.exit(SKIP);
}

const W = 640, H = 360;
const dir = tempDir('kestrova-bridge-live-');
const camera = await startCamera();
const bridge = await startBridge(camera, dir);
const browser = await launchBrowser();
const page = await openPage(browser, bridge, '/live.html');

test.after(async () => {
    await browser.close();
    const code = await bridge.stop();
    await camera.stop();
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, 'the bridge ends cleanly on SIGTERM:\n' + bridge.log());
});

// The colour names on the 8 x 8 grid, as the page's canvas shows them.
async function canvasColours() {
    return (await canvasPixels(page, grid(W, H))).map(colourName).join('');
}
function hostColours(list) { return list.map(colourName).join(''); }
function agreement(a, b) {
    let same = 0;
    for (let i = 0; i < a.length; i++) same += a[i] === b[i] ? 1 : 0;
    return same / a.length;
}
// Polls until the canvas matches `want` on at least 90 % of the grid (the edges may differ by a pixel).
async function waitColours(want, what) {
    const end = Date.now() + 15000 * slow;
    let got = '';
    while (Date.now() < end) {
        got = await canvasColours();
        if (agreement(got, want) >= 0.9) return got;
        await page.waitForTimeout(100);
    }
    assert.fail(`${what}: the canvas shows\n${got}\nwhere kestrova-host shows\n${want}`);
}

test('the page logs in and shows the live picture, its quadrants in place', async () => {
    await pageWaitFor(page, () => document.getElementById('status').textContent === 'live', null, 20000, 'the login');
    await pageWaitFor(page, () => window.__kestrova.instances[0].frames > 3, null, 20000, 'pictures');
    const want = ['r', 'g', 'b', 'w'];
    const points = [[W / 4, H / 4], [3 * W / 4, H / 4], [W / 4, 3 * H / 4], [3 * W / 4, 3 * H / 4]];
    const end = Date.now() + 15000 * slow;
    let got;
    do {
        got = (await canvasPixels(page, points)).map(colourName);
        if (got.join('') === want.join('')) break;
        await page.waitForTimeout(100);
    } while (Date.now() < end);
    assert.deepEqual(got, want);
    // Each sample within a tolerance of its quadrant's colour.
    for (const p of await canvasPixels(page, points)) {
        const target = p.map((v) => (v > 127 ? 255 : 0));
        for (let k = 0; k < 3; k++) assert.ok(Math.abs(p[k] - target[k]) <= 24, `pixel ${p} near ${target}`);
    }
});

let host;
test('the reports and the zoomed and panned pictures are those of kestrova-host', async () => {
    host = runHostPage(camera, 'views.js');
    // Reports: the browser page heard the same ones, with the same values, in the same order, from
    // its login to its picture. One pair is left out: the plug-in reports the camera's product
    // text as 502, or as part of the selected-channel report 500 (followed by the state report
    // again) when the page's "Open" finds the text already there; which one depends on when the
    // camera's answer comes, in either host.
    const browserReports = await page.evaluate(() => reports.slice());
    const comparable = (list) => {
        const out = [];
        for (const r of list) {
            if (r[0] === 502 || r[0] === 500) break;
            out.push(r);
        }
        return out.concat(list.filter((r, i) => i >= out.length && r[0] !== 502 && r[0] !== 500 && r[0] !== 100));
    };
    const want = comparable(host.reports);
    const got = comparable(browserReports).slice(0, want.length);
    assert.ok(want.length >= 2, 'kestrova-host heard the login and more');
    assert.deepEqual(got.map((r) => r[0]), want.map((r) => r[0]));
    assert.deepEqual(got, want);
    assert.ok(browserReports.some((r) => r[0] === 502 || r[0] === 500), 'the product text was reported');

    await waitColours(hostColours(host.whole), 'the whole picture');
    const canvas = await page.$('canvas.kestrova-view');
    const box = await canvas.boundingBox();
    await page.mouse.move(box.x + W / 4, box.y + H / 4);
    await page.mouse.wheel(0, -100);  // the wheel turned away from the user: zoom in
    await waitColours(hostColours(host.zoomed), 'zoomed in about a quarter point');
    await page.mouse.move(box.x + W / 2, box.y + H / 2);
    await page.mouse.down();
    for (let s = 1; s <= 4; s++) await page.mouse.move(box.x + W / 2 - s * W / 16, box.y + H / 2);
    await page.mouse.up();
    await waitColours(hostColours(host.panned), 'panned');
});

test('a double click takes the picture to the browser\'s full screen and back', async () => {
    const canvas = await page.$('canvas.kestrova-view');
    await canvas.dblclick({ position: { x: 100, y: 100 } });
    await pageWaitFor(page, () => document.fullscreenElement && document.fullscreenElement.className === 'kestrova-view',
                      null, 10000, 'full screen');
    // The full-screen picture is the plug-in's window, at the screen's size.
    await pageWaitFor(page, () => { const c = document.fullscreenElement; return c && c.width > 640; }, null, 10000,
                      'the full-screen picture');
    await page.mouse.dblclick(200, 200);
    await pageWaitFor(page, () => !document.fullscreenElement && !window.__kestrova.instances[0].fullScreen, null,
                      10000, 'the end of full screen');
});

test('a recording started and stopped by the page leaves an AVI that ffprobe reads', async () => {
    const records = path.join(dir, 'records');
    fs.mkdirSync(records);
    const mark = await page.evaluate((folder) => {
        document.getElementById('plugin').RecordPath = folder;
        return reports.length;
    }, records);
    await page.click('#record');
    await pageWaitFor(page, (m) => heard(213, m), mark, 10000, 'the recording to start');
    await page.waitForTimeout(2500 * slow);
    await page.click('#record');
    await pageWaitFor(page, (m) => heard(214, m), mark, 10000, 'the recording to close');
    const avis = [];
    const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) =>
        e.isDirectory() ? walk(path.join(d, e.name)) : e.name.endsWith('.avi') && avis.push(path.join(d, e.name)));
    walk(records);
    assert.equal(avis.length, 1, `one recording in ${records}`);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-count_packets', '-select_streams', 'v:0', '-show_entries',
                                        'stream=codec_name,width,height,nb_read_packets', '-of', 'json', avis[0]],
                            { encoding: 'utf8' });
    assert.equal(probe.status, 0, probe.stderr);
    const s = JSON.parse(probe.stdout).streams[0];
    assert.equal(s.codec_name, 'h264');
    assert.equal(s.width, W);
    assert.equal(s.height, H);
    assert.ok(parseInt(s.nb_read_packets, 10) >= 25, `${s.nb_read_packets} video frames`);
});

test('listening plays the camera\'s sound in the page; talking sends the fake microphone to the camera', async () => {
    await page.click('#listen');
    await pageWaitFor(page, () => (window.__kestrova.instances[0].soundBytes || 0) > 8000, null, 10000,
                      'a half second of the camera\'s sound');
    await page.click('#listen');

    const before = (await camera.ask('talk', 'talk ')).split(' ').map(Number);
    const mark = await page.evaluate(() => reports.length);
    await page.click('#talk');
    const opened = await pageWaitFor(page, (m) => heard(206, m), mark, 10000, 'the camera to grant talk');
    assert.equal(opened[1], 0);
    await pageWaitFor(page, () => (window.__kestrova.instances[0].micBytes || 0) > 16000, null, 10000,
                      'a second of the microphone');
    let now;
    const end = Date.now() + 10000 * slow;
    do {
        await page.waitForTimeout(200);
        now = (await camera.ask('talk', 'talk ')).split(' ').map(Number);
    } while (now[2] - before[2] < 10 && Date.now() < end);
    await page.click('#talk');
    // The fake microphone's tone: talk packets that differ from one another (silence would repeat one).
    assert.ok(now[1] - before[1] >= 10, `${now[1] - before[1]} talk packets reached the camera`);
    assert.ok(now[2] - before[2] >= 10, `${now[2] - before[2]} different talk packets reached the camera`);
});

test('the camera\'s snapshot window becomes a page dialog; its save becomes a download of the JPEG', async () => {
    await page.click('#snapshot');
    await pageWaitFor(page, () => { const d = Object.values(window.__kestrova.dialogs); return d.length === 1 && d[0].shown > 0; },
                      null, 10000, 'the snapshot dialog');
    assert.equal(await page.evaluate(() => Object.values(window.__kestrova.dialogs)[0].title), 'Capture Show');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20000 * slow }),
                                          page.click('.kestrova-dialog-menu-save')]);
    const saved = path.join(dir, 'snapshot.jpg');
    await download.saveAs(saved);
    const bytes = fs.readFileSync(saved);
    assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
    assert.equal(bytes.readUInt16BE(0), 0xFFD8, 'a JPEG');
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of', 'csv=p=0', saved],
                            { encoding: 'utf8' });
    assert.equal(probe.stdout.trim(), 'mjpeg,640,360');
    await page.click('.kestrova-dialog-close');
    await pageWaitFor(page, () => Object.keys(window.__kestrova.dialogs).length === 0 && !document.querySelector('.kestrova-dialog'),
                      null, 10000, 'the dialog to close');
});
