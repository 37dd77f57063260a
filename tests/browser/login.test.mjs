// The login page as the login handler serves it: without and with the error box.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { FakeConsole, launchBrowser, screenshotDir } from './harness.mjs';

describe('login page', () => {
  let browser;
  let server;
  let shots;

  before(async () => {
    browser = await launchBrowser();
    server = await new FakeConsole().start();
    shots = screenshotDir();
  });
  after(async () => {
    await server?.stop();
    await browser?.close();
  });

  const cases = [
    { name: 'plain', query: '', box: false, shot: 'login.png' },
    { name: 'error', query: '?error=1', box: true, shot: 'login-error.png' },
    { name: 'other error value', query: '?error=true', box: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await browser.newPage();
      try {
        const res = await page.goto(server.baseURL + '/admin/login' + c.query);
        const html = await res.text();
        assert.ok(!html.includes('<!--ERROR-->'), 'marker never reaches the browser');
        assert.equal(await page.title(), '管理后台 · 登录');
        assert.equal(await page.locator('.error-box').count(), c.box ? 1 : 0);
        if (c.box) {
          const box = page.locator('.error-box');
          assert.equal((await box.textContent()).trim(), '⚠️ 用户名或密码错误');
          const style = await box.evaluate((el) => {
            const s = getComputedStyle(el);
            return [s.backgroundColor, s.borderTopColor, s.color];
          });
          assert.deepEqual(style, ['rgb(254, 242, 242)', 'rgb(254, 202, 202)', 'rgb(220, 38, 38)']);
        }
        assert.equal(await page.locator('h1').textContent(), 'Parcelry后台');
        const form = page.locator('form');
        assert.equal(await form.getAttribute('method'), 'POST');
        assert.equal(await form.getAttribute('action'), '/admin/login');
        assert.equal(await page.getByLabel('用户名').getAttribute('placeholder'), '请输入用户名');
        assert.equal(await page.getByLabel('密码').getAttribute('type'), 'password');
        assert.equal((await page.locator('button[type=submit]').textContent()).trim(), '登 录');
        const card = await page.locator('.card').boundingBox();
        assert.ok(card.width <= 380, 'card at most 380 px wide');
        if (c.shot) await page.screenshot({ path: path.join(shots, c.shot) });
      } finally {
        await page.close();
      }
    });
  }

  it('submits the form as a POST to /admin/login', async () => {
    const page = await browser.newPage();
    try {
      await page.goto(server.baseURL + '/admin/login');
      await page.getByLabel('用户名').fill('admin');
      await page.getByLabel('密码').fill('secret');
      const isPost = (r) => r.url().endsWith('/admin/login') && r.method() === 'POST';
      const [request] = await Promise.all([
        page.waitForRequest(isPost),
        page.waitForResponse((r) => isPost(r.request())),
        page.click('button[type=submit]'),
      ]);
      assert.equal(request.postData(), 'username=admin&password=secret');
      // Let the navigation the form started finish before the page is closed: closing
      // a page mid-navigation can leave the browser waiting.
      await page.waitForLoadState('load');
    } finally {
      await page.close();
    }
  });
});
