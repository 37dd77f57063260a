// The console against the real service binary: the operator logs in through the form,
// reads the probe figures, browses the upload directory, deletes a file and a batch of
// entries through the dialog, and logs out. Everything the page shows comes from the
// real guard, session cookie and JSON calls; the files are checked on disk.
// (Cases the real server cannot produce on demand, such as disk fill levels or failing
// answers, stay in the stand-in suite of dashboard.test.mjs.)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import { REAL_ADMIN_PASSWORD, REAL_ADMIN_USER, launchBrowser, screenshotDir, startRealServer } from './harness.mjs';

const t = '2024-03-05T14:07:09Z';
function tree() {
  return {
    alice: {
      'build-1.zip': { size: 1536, time: t },
      'notes.txt': { size: 500, time: t },
      nested: { 'deep.zip': { size: 10, time: t } },
    },
    bob: { 'a.zip': { size: 1, time: t }, 'b.zip': { size: 2, time: t }, 'c.txt': { size: 3, time: t } },
    carol: {},
    'top.zip': { size: 2048, time: t },
  };
}

describe('console on the real server', () => {
  let browser;
  let shots;
  let server;
  let page;
  let pageErrors;

  before(async () => {
    browser = await launchBrowser();
    shots = screenshotDir();
  });
  after(async () => { await browser?.close(); });

  beforeEach(async () => {
    server = await startRealServer(tree());
    await browser.context.clearCookies();
    page = await browser.newPage();
    pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
  });
  afterEach(async () => {
    await page?.close();
    const status = await server?.stop();
    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    assert.equal(status.code, 0, 'graceful stop');
  });

  async function submitLogin(user, password) {
    await page.getByLabel('用户名').fill(user);
    await page.getByLabel('密码').fill(password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  }

  async function login() {
    await page.goto(server.baseURL + '/admin/login');
    await submitLogin(REAL_ADMIN_USER, REAL_ADMIN_PASSWORD);
    assert.equal(new URL(page.url()).pathname, '/admin/');
    await page.locator('#stat-status', { hasText: '● 正常运行' }).waitFor();
  }

  async function openFiles() {
    await page.click('#nav-files');
    await page.locator('#loading').waitFor({ state: 'hidden' });
  }

  async function openDir(name) {
    await page.locator('#rows .dir-link', { hasText: name }).click();
    await page.locator('#crumbs .current', { hasText: name }).waitFor();
    await page.locator('#loading').waitFor({ state: 'hidden' });
  }

  const rowNames = () => page.locator('#rows tr td.name span:last-child').allTextContents();
  const text = async (id) => (await page.locator(id).textContent()).trim();

  it('refuses a wrong password with the error box, then logs in and shows the probe', async () => {
    await page.goto(server.baseURL + '/admin/');
    assert.equal(page.url(), server.baseURL + '/admin/login', 'the guard sends a visitor to the form');
    assert.equal(await page.locator('.error-box').count(), 0);

    await submitLogin(REAL_ADMIN_USER, 'wrong-password');
    assert.equal(page.url(), server.baseURL + '/admin/login?error=1');
    assert.equal((await page.locator('.error-box').textContent()).trim(), '⚠️ 用户名或密码错误');
    assert.deepEqual(await browser.context.cookies(), [], 'no cookie after a failed login');
    await page.screenshot({ path: path.join(shots, 'real-login-error.png') });

    const apiCalls = [];
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.pathname.startsWith('/admin/api/')) apiCalls.push(url.pathname);
    });
    await submitLogin(REAL_ADMIN_USER, REAL_ADMIN_PASSWORD);
    assert.equal(page.url(), server.baseURL + '/admin/');
    const [cookie] = await browser.context.cookies();
    assert.equal(cookie.name, 'admin_session');
    assert.match(cookie.value, /^[0-9a-f]{32}$/);
    assert.equal(cookie.path, '/admin');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Lax');
    assert.equal(cookie.expires, -1, 'a browser-session cookie');

    await page.locator('#stat-status', { hasText: '● 正常运行' }).waitFor();
    assert.equal(await text('#stat-os'), 'linux');
    assert.match(await text('#stat-uptime'), /^\d+分 \d+秒$/);
    assert.equal(await text('#dir-path'), server.uploads);
    assert.equal(await text('#dir-count'), '7 个文件');
    assert.equal(await text('#dir-size'), '4.00 KB');
    assert.match(await text('#disk-total'), /^\d+\.\d\d [KMGT]?B$/);
    assert.match(await text('#disk-pct'), /^\d+\.\d\d%$/);
    // The health answer carries no server_id; the page shows the configured one, which
    // the info call reports.
    await page.waitForFunction(() => document.querySelector('#stat-node').textContent === 'browser-node');
    assert.equal(await text('#side-node'), 'browser-node');
    assert.deepEqual([...new Set(apiCalls)].sort(), ['/admin/api/health', '/admin/api/info']);
    await page.screenshot({ path: path.join(shots, 'real-probe.png'), fullPage: true });

    const records = server.records().filter((r) => r.msg.startsWith('admin login'));
    assert.deepEqual(records.map((r) => [r.level, r.msg, r.username]), [
      ['warn', 'admin login failed', REAL_ADMIN_USER],
      ['info', 'admin login success', REAL_ADMIN_USER],
    ]);
    assert.ok(!server.stderr().includes('wrong-password') && !server.stderr().includes(REAL_ADMIN_PASSWORD));
  });

  it('browses, deletes a file through the dialog and batch-deletes three entries', async () => {
    await login();
    await openFiles();
    assert.deepEqual(await rowNames(), ['alice', 'bob', 'carol'], 'the upload directory lists directories only');
    assert.equal(await text('#summary'), '3 个目录，0 个文件');

    await openDir('alice');
    assert.deepEqual(await rowNames(), ['nested', 'build-1.zip', 'notes.txt']);
    assert.deepEqual(await page.locator('#rows td.size').allTextContents(), ['—', '1.50 KB', '500.00 B']);
    assert.ok(await page.locator('#del-dir').isVisible());
    await page.screenshot({ path: path.join(shots, 'real-files-alice.png'), fullPage: true });

    await page.locator('#rows tr', { hasText: 'notes.txt' }).locator('button', { hasText: '删除' }).click();
    assert.equal(await text('#modal-desc'), '文件 notes.txt 将被永久删除，此操作不可恢复。');
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.locator('.toast.ok', { hasText: '删除成功' }).waitFor();
    await page.locator('#rows tr', { hasText: 'notes.txt' }).waitFor({ state: 'detached' });
    assert.deepEqual(await rowNames(), ['nested', 'build-1.zip']);
    assert.ok(!fs.existsSync(path.join(server.uploads, 'alice', 'notes.txt')));
    assert.ok(fs.existsSync(path.join(server.uploads, 'alice', 'build-1.zip')));

    await page.locator('#crumbs a', { hasText: '📦 uploads' }).click();
    await page.locator('#crumbs .current').waitFor({ state: 'detached' });
    await page.locator('.toast').first().waitFor({ state: 'detached' }); // the first deletion's toast has gone
    await openDir('bob');
    assert.deepEqual(await rowNames(), ['a.zip', 'b.zip', 'c.txt']);
    await page.check('#check-all');
    assert.equal(await text('#sel-count'), '已选 3 项');
    await page.screenshot({ path: path.join(shots, 'real-files-selected.png'), fullPage: true });
    await page.click('#del-selected');
    assert.equal(await text('#modal-desc'), '将删除选中的 3 项，此操作不可恢复。');
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.locator('#empty').waitFor();
    assert.equal(await page.locator('.toast.ok').count(), 3);
    assert.equal(await text('#summary'), '空目录');
    assert.deepEqual(fs.readdirSync(path.join(server.uploads, 'bob')), []);
    await page.screenshot({ path: path.join(shots, 'real-files-batch-deleted.png'), fullPage: true });

    const deleted = server.records().filter((r) => r.msg === 'admin deleted').map((r) => [r.path, r.kind]);
    assert.deepEqual(deleted, [
      ['alice/notes.txt', 'file'], ['bob/a.zip', 'file'], ['bob/b.zip', 'file'], ['bob/c.txt', 'file'],
    ]);
  });

  it('deletes a first-level directory with everything in it', async () => {
    await login();
    await openFiles();
    await openDir('alice');
    await page.click('#del-dir');
    assert.equal(await text('#modal-title'), '确认删除用户目录');
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.locator('.toast.ok', { hasText: '删除成功' }).waitFor();
    await page.locator('#crumbs .current').waitFor({ state: 'detached' });
    await page.locator('#rows tr', { hasText: 'alice' }).waitFor({ state: 'detached' });
    assert.deepEqual(await rowNames(), ['bob', 'carol']);
    assert.ok(!fs.existsSync(path.join(server.uploads, 'alice')));
    const deleted = server.records().filter((r) => r.msg === 'admin deleted').map((r) => [r.path, r.kind]);
    assert.deepEqual(deleted, [['alice', 'directory']]);
  });

  it('logs out and refuses the old session afterwards', async () => {
    await login();
    const [cookie] = await browser.context.cookies();
    await Promise.all([page.waitForNavigation(), page.getByText('🚪 退出登录').click()]);
    assert.equal(page.url(), server.baseURL + '/admin/login');
    assert.deepEqual(await browser.context.cookies(), [], 'the browser dropped the cookie');

    await page.goto(server.baseURL + '/admin/');
    assert.equal(page.url(), server.baseURL + '/admin/login');
    const replayed = await fetch(server.baseURL + '/admin/api/browse', {
      headers: { Cookie: 'admin_session=' + cookie.value },
    });
    assert.equal(replayed.status, 401);
    assert.deepEqual(await replayed.json(), { error: 'missing API key or session' });
    await page.screenshot({ path: path.join(shots, 'real-logged-out.png') });
  });
});
