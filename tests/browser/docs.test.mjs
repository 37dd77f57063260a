// The API documentation page on the real service, with the network cut off: every
// request to anything but the service's own origin is aborted and recorded. The page
// must still render the OpenAPI document with the viewer the service itself serves.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { launchBrowser, screenshotDir, startRealServer, webDir } from './harness.mjs';

describe('documentation page on the real server, offline', () => {
  let browser;
  let server;

  before(async () => {
    browser = await launchBrowser();
    server = await startRealServer({});
  });
  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    assert.equal(status?.code, 0, 'graceful stop');
  });

  it('renders the document from the service alone', async () => {
    const spec = JSON.parse(fs.readFileSync(path.join(webDir, 'openapi.json'), 'utf8'));
    const page = await browser.newPage();
    const foreign = [];
    const viewerAnswers = [];
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('response', (res) => {
      if (new URL(res.url()).pathname.startsWith('/docs/vendor/')) viewerAnswers.push([new URL(res.url()).pathname, res.status()]);
    });
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      // data: and blob: addresses never reach a network.
      if (url.origin === server.baseURL || url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
      foreign.push(url.href);
      return route.abort('blockedbyclient');
    });
    try {
      await page.goto(server.baseURL + '/docs/');
      const title = page.locator('.swagger-ui .info .title');
      await title.waitFor();
      assert.match(await title.textContent(), /^User Parcelry Service API/);
      await page.locator('.opblock-summary-path').first().waitFor();
      const shown = await page.locator('.opblock-summary-path').evaluateAll((els) => els.map((el) => el.textContent.replace(/\u200b/g, '')));
      assert.deepEqual(shown.sort(), Object.keys(spec.paths).sort());
      assert.ok(shown.includes('/upload'));
      await page.screenshot({ path: path.join(screenshotDir(), 'docs-offline.png') });

      // The version the lock file pins names the path the files are served at.
      const lock = JSON.parse(fs.readFileSync(path.join(webDir, 'vendor', 'package-lock.json'), 'utf8'));
      const base = `/docs/vendor/swagger-ui-dist@${lock.packages['node_modules/swagger-ui-dist'].version}/`;
      assert.deepEqual(viewerAnswers.sort(), [
        [base + 'swagger-ui-bundle.js', 200],
        [base + 'swagger-ui-standalone-preset.js', 200],
        [base + 'swagger-ui.css', 200],
      ]);
      assert.deepEqual(foreign, [], 'no request left the service');
      assert.deepEqual(pageErrors, [], 'no script errors on the page');
    } finally {
      await page.close();
    }
  });
});

describe('documentation page with read-only keys and resumable downloads', () => {
  let browser;
  let server;

  before(async () => {
    browser = await launchBrowser();
    server = await startRealServer({}, { env: { DOWNLOAD_RESUMABLE: 'true', AUTH_READ_ONLY_API_KEYS: 'docs-read-only-key-0123' } });
  });
  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    assert.equal(status?.code, 0, 'graceful stop');
  });

  it('shows the validators, conditions, ranges, HEAD and the read-only refusal', async () => {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    try {
      await page.goto(server.baseURL + '/docs/');
      await page.locator('.opblock-summary-path').first().waitFor();
      // Each operation opened, as a reader would, and what it then shows.
      const operation = async (method, route) => {
        const block = page.locator('.opblock.opblock-' + method).filter({
          has: page.locator('.opblock-summary-path', { hasText: new RegExp('^' + route.replace(/[{}]/g, '\\$&') + '$') }),
        });
        await block.locator('.opblock-summary').first().click();
        await block.locator('.responses-table').first().waitFor();
        return {
          codes: await block.locator('tr.response').evaluateAll((trs) => trs.map((tr) => tr.dataset.code)),
          params: await block.locator('.parameter__name').evaluateAll((els) => els.map((el) => el.firstChild.textContent.trim())),
          text: (await block.textContent()).replace(/\u200b/g, ''),
        };
      };

      const get = await operation('get', '/download/{cache_key}');
      for (const code of ['200', '206', '304', '416']) assert.ok(get.codes.includes(code), code + ' in ' + get.codes);
      for (const name of ['If-None-Match', 'Range', 'If-Range']) assert.ok(get.params.includes(name), name + ' in ' + get.params);
      for (const header of ['ETag', 'X-Checksum-SHA256', 'Accept-Ranges', 'Content-Range']) {
        assert.ok(get.text.includes(header), header + ' shown');
      }
      const head = await operation('head', '/download/{cache_key}');
      assert.ok(head.text.includes('Download headers only'));
      assert.ok(head.codes.includes('304') && !head.codes.includes('206'), String(head.codes));
      const upload = await operation('post', '/upload');
      assert.ok(upload.codes.includes('403'));
      assert.ok(upload.text.includes('read-only API key'), 'the read-only refusal is described');
      await page.screenshot({ path: path.join(screenshotDir(), 'docs-features.png'), fullPage: true });
      assert.deepEqual(pageErrors, [], 'no script errors on the page');
    } finally {
      await page.close();
    }
  });
});
