// SD-card playback through the bridge: the page opens the camera's recording, follows its progress
// and seeks, as the camera's playback page does; and four channels on one page.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { SKIP, slow, chromiumMissing, tempDir, startCamera, startBridge, launchBrowser, openPage, pageWaitFor,
         canvasPixels, colourName } from './harness.mjs';

if (chromiumMissing()) {
    console.log('Chromium is not installed: skipped');
    process.exit(SKIP);
}

const dir = tempDir('kestrova-bridge-playback-');
const camera = await startCamera();
const bridge = await startBridge(camera, dir);
const browser = await launchBrowser();

test.after(async () => {
    await browser.close();
    await bridge.stop();
    await camera.stop();
    fs.rmSync(dir, { recursive: true, force: true });
});

test('the playback page plays the SD card\'s recording, shows it and seeks', async () => {
    const page = await openPage(browser, bridge, '/playback.html');
    const opened = await pageWaitFor(page, () => heard(204), null, 20000, 'the recording to open');
    assert.equal(opened[1], 0, 'the camera opened the recording');
    await pageWaitFor(page, () => { const p = heard(203); return p && p[1] > 0; }, null, 20000, 'progress');
    await pageWaitFor(page, () => window.__kestrova.instances[0].frames > 3, null, 20000, 'pictures');
    const end = Date.now() + 10000 * slow;
    let got;
    do {
        got = (await canvasPixels(page, [[160, 90], [480, 270]])).map(colourName).join('');
        if (got === 'rw') break;
        await page.waitForTimeout(100);
    } while (Date.now() < end);
    assert.equal(got, 'rw', 'the recording\'s picture on the canvas');

    // Seek to the middle with the page's slider; the progress follows.
    const before = await page.evaluate(() => progress);
    assert.ok(before < 4500, `progress ${before} before the seek`);
    const mark = await page.evaluate(() => reports.length);
    await page.$eval('#position', (el) => { el.value = 50; el.dispatchEvent(new Event('change')); });
    const after = await pageWaitFor(page, (m) => {
        for (let i = m; i < reports.length; i++) if (reports[i][0] === 203 && reports[i][1] >= 4500) return reports[i][1];
        return 0;
    }, mark, 20000, 'progress past the middle after the seek');
    assert.ok(after >= 4500 && after < 10000, `progress ${after} after the seek`);
});

test('four channels on one page each show the camera\'s picture; a click selects one', async () => {
    const page = await openPage(browser, bridge, '/multi.html');
    await pageWaitFor(page, () => window.__kestrova.instances.length === 4 &&
                      window.__kestrova.instances.every((i) => i.frames > 3), null, 30000, 'pictures on every channel');
    for (let k = 0; k < 4; k++) {
        const end = Date.now() + 15000 * slow;
        let got;
        do {
            got = (await canvasPixels(page, [[120, 67], [360, 202]], k)).map(colourName).join('');
            if (got === 'rw') break;
            await page.waitForTimeout(100);
        } while (Date.now() < end);
        assert.equal(got, 'rw', `channel ${k} shows the quadrants`);
    }
    const mark = await page.evaluate(() => reports.length);
    const third = (await page.$$('canvas.kestrova-view'))[2];
    await third.click({ position: { x: 100, y: 100 } });
    const focus = await pageWaitFor(page, (m) => heard(209, m), mark, 10000, 'the selection report');
    assert.equal(focus[1], 2, 'channel 2 reports its focus');
});
