// The console against the real service binary: the operator logs in through the form,
// reads the probe figures, browses the upload directory, deletes a file and a batch of
// entries through the dialog, and logs out; in the archives view, under a size cap, pages
// through, filters and orders the stored archives, deletes some, and sees an upload and
// the evictions it causes; after `parcelry -verify` finds a damaged archive, sees it
// marked until it is uploaded again. Everything the page shows comes from the real
// guard, session cookie and JSON calls; the files are checked on disk. The probe's
// charts show a known sequence of uploads and downloads through the public API.
// (Cases the real server cannot produce on demand, such as disk fill levels or failing
// answers, stay in the stand-in suite of dashboard.test.mjs.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { REAL_ADMIN_PASSWORD, REAL_ADMIN_USER, REAL_API_KEY, pageSuite, startRealServer } from './harness.mjs';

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
  pageSuite({
    async start(browser) {
      const server = await startRealServer(tree());
      await browser.context.clearCookies();
      return server;
    },
    bind: (state) => ({ browser, shots, server, page } = state),
    afterStop: (status) => assert.equal(status.code, 0, 'graceful stop'),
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
    assert.deepEqual([...new Set(apiCalls)].sort(), ['/admin/api/health', '/admin/api/info', '/admin/api/stats']);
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

  it('charts the transfers of the current minute', async () => {
    await login();
    // The sequence takes well under a second; starting it early in a minute keeps it in
    // one, though the checks below also accept it spread over the last two.
    const second = new Date().getUTCSeconds();
    if (second >= 45) await new Promise((resolve) => setTimeout(resolve, (61 - second) * 1000));

    const headers = { 'X-API-Key': REAL_API_KEY };
    const sizes = { 'chart-a': 1000, 'chart-b': 2000, 'chart-c': 3000 };
    for (const [key, bytes] of Object.entries(sizes)) {
      const form = new FormData();
      form.append('file', new Blob([Buffer.alloc(bytes, 'q')]), key + '.zip');
      const res = await fetch(`${server.baseURL}/upload?cache_key=${key}`, { method: 'POST', headers, body: form });
      assert.equal(res.status, 200, await res.text());
    }
    const downloads = [['chart-a', 200, 1000], ['chart-c', 200, 3000], ['chart-missing', 404]];
    for (const [key, status, bytes] of downloads) {
      const res = await fetch(`${server.baseURL}/download/${key}`, { headers });
      const body = Buffer.from(await res.arrayBuffer());
      assert.equal(res.status, status, key);
      if (bytes !== undefined) assert.equal(body.length, bytes, key);
    }

    // The charts' last two minutes, summed, and the minutes before them.
    const read = () => page.evaluate(() => {
      const marks = (chart, series) => Array.from(document.querySelectorAll(
        `#${chart} [data-series=${series}] [data-value]`)).map((el) => ({
        start: el.dataset.start, value: Number(el.dataset.value), tip: el.querySelector('title').textContent,
        hits: Number(el.dataset.hits), misses: Number(el.dataset.misses),
      }));
      const starts = marks('chart-transfers', 'uploads').map((m) => m.start);
      const recent = new Set(starts.slice(-2));
      const sum = (list, field = 'value') => list.filter((m) => recent.has(m.start)).reduce((n, m) => n + m[field], 0);
      const earlier = (list) => list.filter((m) => !recent.has(m.start)).reduce((n, m) => n + m.value, 0);
      const ratio = marks('chart-hits', 'hit_ratio');
      return {
        starts,
        uploads: sum(marks('chart-transfers', 'uploads')),
        downloads: sum(marks('chart-transfers', 'downloads')),
        uploadBytes: sum(marks('chart-bytes', 'upload_bytes')),
        downloadBytes: sum(marks('chart-bytes', 'download_bytes')),
        hits: sum(ratio, 'hits'),
        misses: sum(ratio, 'misses'),
        before: earlier(marks('chart-transfers', 'uploads')) + earlier(marks('chart-transfers', 'downloads'))
          + earlier(marks('chart-bytes', 'upload_bytes')) + ratio.filter((m) => !recent.has(m.start)).length,
        last: {
          uploads: marks('chart-transfers', 'uploads').at(-1),
          uploadBytes: marks('chart-bytes', 'upload_bytes').at(-1),
          downloadBytes: marks('chart-bytes', 'download_bytes').at(-1),
          ratio: ratio.at(-1),
          p50: marks('chart-latency', 'p50_ms').at(-1),
          p95: marks('chart-latency', 'p95_ms').at(-1),
        },
      };
    });
    // A download is counted once its last byte is written, which may be a moment after
    // the client has read it: ask again until the counts are in.
    let seen;
    for (let i = 0; ; i++) {
      const answered = page.waitForResponse((r) => r.url().endsWith('/admin/api/stats'));
      await page.click('#probe-refresh');
      assert.equal((await answered).status(), 200);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      seen = await read();
      if (seen.downloads >= 2 && seen.misses >= 1 && seen.uploads >= 3) break;
      assert.ok(i < 20, JSON.stringify(seen));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(seen.starts.length, 60, 'one bar a minute for the last hour');
    const lastStart = Date.parse(seen.starts.at(-1));
    assert.equal(lastStart % 60000, 0);
    assert.ok(Date.now() - lastStart >= 0 && Date.now() - lastStart < 120000, seen.starts.at(-1));
    assert.deepEqual(
      [seen.uploads, seen.downloads, seen.uploadBytes, seen.downloadBytes, seen.hits, seen.misses],
      [3, 2, 6000, 4000, 2, 1],
    );
    assert.equal(seen.before, 0, 'nothing before the sequence');
    if (seen.last.uploads.value === 3 && seen.last.ratio?.start === seen.starts.at(-1) && seen.last.ratio.misses === 1) {
      // All in the current minute: its tooltips show the figures as the page formats them.
      assert.ok(Math.abs(seen.last.ratio.value - 200 / 3) < 1e-9, String(seen.last.ratio.value));
      assert.match(seen.last.ratio.tip, / 命中率 66\.7%（命中 2 \/ 未命中 1）$/);
      assert.match(seen.last.uploadBytes.tip, / 上传 5\.86 KB$/);
      assert.match(seen.last.downloadBytes.tip, / 下载 3\.91 KB$/);
      assert.ok(seen.last.p50 && seen.last.p95, 'timings for the minute');
      assert.equal(seen.last.p50.start, seen.starts.at(-1));
      assert.ok(seen.last.p50.value >= 0 && seen.last.p50.value <= seen.last.p95.value, JSON.stringify(seen.last));
    } else {
      assert.ok(Math.abs(seen.hits / (seen.hits + seen.misses) * 100 - 66.67) < 0.01);
    }
    assert.equal(await page.locator('.toast.err').count(), 0);
    await page.screenshot({ path: path.join(shots, 'real-probe-charts.png'), fullPage: true });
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

// 205 archives k000.zip ... k204.zip at the top of the upload directory, each 2 KiB and
// uploaded and last used at T, except three that stand apart in every order.
const KiB = 1024;
const MiB = 1048576;
const CAP = 10 * MiB;
const T = '2024-03-05T14:07:09Z';
const SPECIAL = {
  k007: { size: 512, mtime: '2024-01-01T00:00:00Z', atime: '2024-01-01T00:00:00Z' },
  k042: { size: MiB, mtime: '2024-06-01T12:00:00Z', atime: '2024-06-01T12:00:00Z' },
  k123: { size: 100 * KiB, mtime: '2023-12-31T23:59:59Z', atime: '2024-07-01T00:00:00Z' },
};
const KEYS = Array.from({ length: 205 }, (_, i) => 'k' + String(i).padStart(3, '0'));
const archive = (key) => SPECIAL[key] ?? { size: 2 * KiB, mtime: T, atime: T };
const range = (from, to) => KEYS.slice(KEYS.indexOf(from), KEYS.indexOf(to) + 1);

describe('archives view on the real server under a size cap', () => {
  let browser;
  let shots;
  let server;
  let page;
  pageSuite({
    async start(browser) {
      // The files and their times are in place before the server starts: with a cap set,
      // it indexes them at start-up.
      const server = await startRealServer(Object.fromEntries(KEYS.map((k) => [k + '.zip', { size: archive(k).size }])), {
        storage: [`max_size_bytes: ${CAP}`],
        prepare(uploads) {
          for (const k of KEYS) {
            const { atime, mtime } = archive(k);
            fs.utimesSync(path.join(uploads, k + '.zip'), new Date(atime), new Date(mtime));
          }
        },
      });
      await browser.context.clearCookies();
      return server;
    },
    bind: (state) => ({ browser, shots, server, page } = state),
    afterStop: (status) => assert.deepEqual(status, { code: 0, signal: null }, 'graceful stop'),
  });

  // Runs `action` and waits until the next list call has been answered and shown.
  async function listed(action) {
    const answered = page.waitForResponse((r) => r.url().includes('/admin/api/objects'));
    await action();
    assert.equal((await answered).status(), 200);
    await page.locator('#arch-loading').waitFor({ state: 'hidden' });
  }

  async function openArchives() {
    await page.goto(server.baseURL + '/admin/login');
    await page.getByLabel('用户名').fill(REAL_ADMIN_USER);
    await page.getByLabel('密码').fill(REAL_ADMIN_PASSWORD);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.locator('#stat-status', { hasText: '● 正常运行' }).waitFor();
    await listed(() => page.click('#nav-archives'));
  }

  const filter = (q) => listed(async () => {
    await page.locator('#arch-filter').fill(q);
    await page.locator('#arch-filter').press('Enter');
  });
  const keys = () => page.locator('#arch-rows td.key').allTextContents();
  const text = async (id) => (await page.locator(id).textContent()).trim();
  const rowOf = (key) => page.locator('#arch-rows tr').filter({ has: page.locator('td.key', { hasText: key }) });
  const cells = (key) => rowOf(key).locator('td').evaluateAll((tds) => tds.slice(1).map((td) => td.textContent));
  // Waits until the capacity bar fills `pct` % of its track (it grows in a transition).
  const barAt = (pct) => page.waitForFunction((want) => {
    const el = document.getElementById('cap-bar');
    const r = el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width;
    return Math.abs(r * 100 - want) < 0.5;
  }, pct);
  const onDisk = () => fs.readdirSync(server.uploads).filter((n) => n.endsWith('.zip')).sort();

  it('pages through, filters and orders the archives, with the stored total against the cap', async () => {
    await openArchives();
    const pages = [
      { label: '第 1 / 3 页，共 205 个归档', keys: range('k000', 'k099'), prev: false, next: true },
      { label: '第 2 / 3 页，共 205 个归档', keys: range('k100', 'k199'), prev: true, next: true },
      { label: '第 3 / 3 页，共 205 个归档', keys: range('k200', 'k204'), prev: true, next: false },
    ];
    const check = async (want) => {
      assert.equal(await text('#arch-page'), want.label);
      assert.deepEqual(await keys(), want.keys, want.label);
      assert.equal(await page.locator('#arch-prev').isEnabled(), want.prev, want.label);
      assert.equal(await page.locator('#arch-next').isEnabled(), want.next, want.label);
    };
    await check(pages[0]);
    assert.deepEqual(await cells('k000'), ['k000', '2.00 KB', T, T, '删除']);
    const jan1 = '2024-01-01T00:00:00Z';
    const jun1 = '2024-06-01T12:00:00Z';
    assert.deepEqual(await cells('k007'), ['k007', '512.00 B', jan1, jan1, '删除']);
    assert.deepEqual(await cells('k042'), ['k042', '1.00 MB', jun1, jun1, '删除']);

    // 202 × 2 KiB + 512 B + 1 MiB + 100 KiB = 1565184 bytes stored, 14.93 % of 10 MiB.
    assert.equal(await text('#cap-stored'), '1.49 MB');
    assert.equal(await text('#cap-limit'), '10.00 MB');
    assert.equal(await text('#cap-pct'), '14.93%');
    await barAt(14.93);
    // The free space is the upload directory's file system's, as statvfs tells it.
    await page.locator('#cap-free').filter({ hasNotText: '—' }).waitFor();
    const [, figure, unit] = (await text('#cap-free')).match(/^(\d+\.\d\d) (B|KB|MB|GB|TB)$/);
    const shown = Number(figure) * 1024 ** ['B', 'KB', 'MB', 'GB', 'TB'].indexOf(unit);
    const stat = fs.statfsSync(server.uploads);
    const free = stat.bavail * stat.bsize;
    assert.ok(Math.abs(shown - free) <= free * 0.01, `free ${shown} vs ${free}`);
    await page.screenshot({ path: path.join(shots, 'real-archives-first-page.png'), fullPage: true });

    await listed(() => page.click('#arch-next'));
    await check(pages[1]);
    assert.deepEqual(await cells('k123'),
      ['k123', '100.00 KB', '2023-12-31T23:59:59Z', '2024-07-01T00:00:00Z', '删除'], 'uploaded before, used after');
    await listed(() => page.click('#arch-next'));
    await check(pages[2]);
    await listed(() => page.click('#arch-prev'));
    await check(pages[1]);

    // The filter ignores case; the total counts the matches, the stored total all.
    await filter('K12');
    const matched = range('k120', 'k129');
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 10 个归档');
    assert.deepEqual(await keys(), matched);
    assert.equal(await text('#cap-stored'), '1.49 MB');

    const size = page.locator('#arch-table th', { hasText: '大小' });
    const bySize = [...matched.filter((k) => k !== 'k123'), 'k123'];
    await listed(() => size.click());
    assert.deepEqual(await keys(), bySize);
    await listed(() => size.click());
    assert.deepEqual(await keys(), bySize.slice().reverse());
    assert.equal(await size.getAttribute('aria-sort'), 'descending');
    await page.screenshot({ path: path.join(shots, 'real-archives-filtered-by-size.png'), fullPage: true });

    // Without the filter, by last use, most recent first: ties in descending key order.
    await filter('');
    const lastUse = page.locator('#arch-table th', { hasText: '最近访问' });
    await listed(() => lastUse.click());
    assert.deepEqual((await keys()).slice(0, 3), ['k007', 'k000', 'k001']);
    await listed(() => lastUse.click());
    assert.equal(await text('#arch-page'), '第 1 / 3 页，共 205 个归档');
    assert.deepEqual((await keys()).slice(0, 4), ['k123', 'k042', 'k204', 'k203']);
    await listed(() => page.click('#arch-next'));
    await listed(() => page.click('#arch-next'));
    assert.deepEqual(await keys(), ['k003', 'k002', 'k001', 'k000', 'k007']);
  });

  it('deletes one archive and a batch of two, then shows an upload and the evictions past the cap', async () => {
    await openArchives();
    await filter('k00');
    assert.deepEqual(await keys(), range('k000', 'k009'));

    await rowOf('k003').locator('button', { hasText: '删除' }).click();
    assert.equal(await text('#modal-desc'), '归档 k003 将被永久删除，此操作不可恢复。');
    await listed(() => page.click('#modal-confirm'));
    await page.locator('#modal').waitFor({ state: 'hidden' });
    await page.locator('.toast.ok', { hasText: '删除成功' }).waitFor();
    assert.deepEqual(await keys(), range('k000', 'k009').filter((k) => k !== 'k003'));
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 9 个归档');
    assert.ok(!fs.existsSync(path.join(server.uploads, 'k003.zip')));

    await rowOf('k005').locator('input[type=checkbox]').check();
    await rowOf('k007').locator('input[type=checkbox]').check();
    assert.equal(await text('#arch-sel-count'), '已选 2 项');
    await page.screenshot({ path: path.join(shots, 'real-archives-selected.png'), fullPage: true });
    await page.click('#arch-del-selected');
    assert.equal(await text('#modal-desc'), '将删除选中的 2 个归档，此操作不可恢复。');
    await listed(() => page.click('#modal-confirm'));
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(await keys(), ['k000', 'k001', 'k002', 'k004', 'k006', 'k008', 'k009']);
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 7 个归档');
    assert.ok(await page.locator('#arch-selbar').isHidden());
    assert.equal(await page.locator('.toast.err').count(), 0);
    assert.equal(onDisk().length, 202);
    for (const k of ['k003', 'k005', 'k007']) assert.ok(!onDisk().includes(k + '.zip'), k);
    const deleted = server.records().filter((r) => r.msg === 'file deleted').map((r) => r.cache_key);
    assert.deepEqual(deleted, ['k003', 'k005', 'k007']);

    // An upload through the public API shows at the next refresh.
    const upload = async (key, bytes) => {
      const form = new FormData();
      form.append('file', new Blob([Buffer.alloc(bytes, 'z')]), key + '.zip');
      const res = await fetch(`${server.baseURL}/upload?cache_key=${key}`, {
        method: 'POST', headers: { 'X-API-Key': REAL_API_KEY }, body: form,
      });
      assert.equal(res.status, 200, await res.text());
    };
    await upload('fresh', 3000);
    await filter('');
    assert.equal(await text('#arch-page'), '第 1 / 3 页，共 203 个归档');
    await filter('fresh');
    const [key, size, updated, used] = await cells('fresh');
    assert.deepEqual([key, size], ['fresh', '2.93 KB']);
    for (const time of [updated, used]) assert.ok(Math.abs(Date.parse(time) - Date.now()) < 60000, time);

    // 200 × 2 KiB + 1 MiB + 100 KiB + 3000 B are stored; 9 000 000 more pass the cap, so
    // the least recently used go until 90 % of it is reached: the 2 KiB ones, then k042
    // (last used 2024-06-01); k123 (2024-07-01) and the new ones stay.
    await upload('big', 9000000);
    await filter('');
    assert.deepEqual(await keys(), ['big', 'fresh', 'k123']);
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 3 个归档');
    assert.equal(await text('#cap-stored'), '8.68 MB');
    assert.equal(await text('#cap-pct'), '86.84%');
    await barAt(86.84);
    assert.deepEqual(onDisk(), ['big.zip', 'fresh.zip', 'k123.zip']);
    // The log samples repeated messages, so not every eviction has its record.
    const evicted = server.records().filter((r) => r.msg === 'object evicted');
    assert.ok(evicted.length >= 100, String(evicted.length));
    for (const r of evicted) {
      assert.equal(r.reason, 'size');
      assert.ok(!['k123', 'fresh', 'big'].includes(r.cache_key), r.cache_key);
    }
    await page.screenshot({ path: path.join(shots, 'real-archives-after-eviction.png'), fullPage: true });
  });
});

describe('damage marks on the real server', () => {
  let browser;
  let shots;
  let server;
  let page;
  pageSuite({
    async start(browser) {
      const server = await startRealServer({}, { env: { DOWNLOAD_RESUMABLE: 'true' } });
      await browser.context.clearCookies();
      return server;
    },
    bind: (state) => ({ browser, shots, server, page } = state),
    afterStop: (status) => assert.deepEqual(status, { code: 0, signal: null }, 'graceful stop'),
  });

  const upload = async (key, content) => {
    const form = new FormData();
    form.append('file', new Blob([content]), key + '.zip');
    const res = await fetch(`${server.baseURL}/upload?cache_key=${key}`, {
      method: 'POST', headers: { 'X-API-Key': REAL_API_KEY }, body: form,
    });
    assert.equal(res.status, 200, await res.text());
  };
  const listed = async (action) => {
    const answered = page.waitForResponse((r) => r.url().includes('/admin/api/objects'));
    await action();
    assert.equal((await answered).status(), 200);
    await page.locator('#arch-loading').waitFor({ state: 'hidden' });
  };
  const marked = () => page.locator('#arch-rows tr').filter({ has: page.locator('.badge.mark') })
    .locator('td.key').evaluateAll((tds) => tds.map((td) => td.firstChild.textContent));

  it('marks the archive a verification found damaged until it is uploaded again', async (t) => {
    const content = Buffer.from('PK\x03\x04 an archive that will rot');
    await upload('rotting', content);
    await upload('sound', Buffer.from('PK\x03\x04 a sound archive'));
    const head = await fetch(`${server.baseURL}/download/rotting`, { method: 'HEAD', headers: { 'X-API-Key': REAL_API_KEY } });
    if (!head.headers.get('etag')) return t.skip('the upload directory keeps no user extended attributes');

    // One bit flips on disk, and the operator runs a verification beside the service.
    const fd = fs.openSync(path.join(server.uploads, 'rotting.zip'), 'r+');
    fs.writeSync(fd, Buffer.from([content[7] ^ 0x10]), 0, 1, 7);
    fs.closeSync(fd);
    const verify = spawnSync(process.env.PARCELRY_BINARY, ['-config', path.join(path.dirname(server.uploads), 'config.yaml'), '-verify']);
    assert.equal(verify.status, 1, String(verify.stdout) + String(verify.stderr));

    await page.goto(server.baseURL + '/admin/login');
    await page.getByLabel('用户名').fill(REAL_ADMIN_USER);
    await page.getByLabel('密码').fill(REAL_ADMIN_PASSWORD);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await listed(() => page.click('#nav-archives'));
    assert.deepEqual(await marked(), ['rotting']);
    assert.match(await page.locator('.badge.mark').getAttribute('title'), /^上次校验（\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ）发现/);
    await page.screenshot({ path: path.join(shots, 'real-archives-damaged.png'), fullPage: true });

    await upload('rotting', content);
    await listed(() => page.click('#arch-refresh'));
    assert.deepEqual(await marked(), []);
    assert.deepEqual(await page.locator('#arch-rows td.key').allTextContents(), ['rotting', 'sound']);
  });
});
