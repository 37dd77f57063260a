// The dashboard as an operator uses it: probe figures, the file browser, single,
// directory and batch deletion through the confirmation dialog.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';

import { FakeConsole, pageSuite } from './harness.mjs';

const RED = 'rgb(239, 68, 68)';
const AMBER = 'rgb(245, 158, 11)';
const BLUE = 'rgb(59, 130, 246)';

describe('dashboard', () => {
  let browser;
  let shots;
  let server;
  let page;
  pageSuite({
    async start(browser) {
      const server = await new FakeConsole().start();
      return server;
    },
    bind: (state) => ({ browser, shots, server, page } = state),
  });

  async function openConsole() {
    await page.goto(server.baseURL + '/admin/');
    await page.locator('#stat-uptime').filter({ hasNotText: '—' }).waitFor();
  }

  async function openFiles() {
    await page.click('#nav-files');
    await page.locator('#loading').waitFor({ state: 'hidden' });
  }

  async function rowNames() {
    return page.locator('#rows tr td.name span:last-child').allTextContents();
  }

  async function toasts(kind) {
    return page.locator('.toast.' + kind).allTextContents();
  }

  it('shows the probe figures at load', async () => {
    await openConsole();
    const text = async (id) => (await page.locator(id).textContent()).trim();
    assert.equal(await page.title(), 'Parcelry后台');
    assert.equal(await text('#side-node'), 'node-sh-01');
    assert.equal(await text('#stat-node'), 'node-sh-01');
    assert.equal(await text('#stat-status'), '● 正常运行');
    assert.equal(await text('#stat-uptime'), '1天 1小时');
    assert.equal(await text('#stat-os'), 'linux');
    assert.equal(await text('#disk-total'), '500.00 GB');
    assert.equal(await text('#disk-used'), '305.00 GB');
    assert.equal(await text('#disk-free'), '195.00 GB');
    assert.equal(await text('#disk-pct'), '61.00%');
    assert.equal(await text('#dir-path'), '/srv/data/uploads');
    assert.equal(await text('#dir-size'), '1.00 MB');
    assert.equal(await text('#dir-count'), '2 个文件');
    assert.ok(await page.locator('#nav-probe').evaluate((el) => el.classList.contains('active')));
    assert.ok(await page.locator('#page-files').isHidden());
    assert.deepEqual(server.requests.map((r) => r.path), ['/admin/api/health']);
    await page.screenshot({ path: path.join(shots, 'dashboard-probe.png'), fullPage: true });
  });

  it('colours the disk bar by fill level', async () => {
    await openConsole();
    const cases = [
      { pct: '90.00%', colour: RED },
      { pct: '85.01%', colour: RED },
      { pct: '85.00%', colour: AMBER },
      { pct: '61.00%', colour: AMBER },
      { pct: '60.00%', colour: BLUE },
      { pct: '0.00%', colour: BLUE },
    ];
    for (const c of cases) {
      server.health.disk.used_pct = c.pct;
      await page.click('#probe-refresh');
      await page.locator('#disk-pct', { hasText: c.pct }).waitFor();
      const bar = await page.locator('#disk-bar').evaluate((el) => ({
        width: el.style.width,
        colour: getComputedStyle(el).backgroundColor,
        ratio: el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width,
      }));
      assert.equal(parseFloat(bar.width), parseFloat(c.pct), c.pct);
      assert.equal(bar.colour, c.colour, c.pct);
      await page.waitForFunction(
        ([pct]) => {
          const el = document.getElementById('disk-bar');
          const r = el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width;
          return Math.abs(r * 100 - pct) < 0.5;
        },
        [parseFloat(c.pct)],
      );
      if (c.pct === '90.00%') await page.screenshot({ path: path.join(shots, 'dashboard-disk-90.png') });
    }
  });

  it('formats uptimes and sizes', async () => {
    await openConsole();
    const cases = [
      { uptime: 0, wantUptime: '0分 0秒', size: 0, wantSize: '0 B' },
      { uptime: 59, wantUptime: '0分 59秒', size: 500, wantSize: '500.00 B' },
      { uptime: 3600, wantUptime: '1小时 0分', size: 1536, wantSize: '1.50 KB' },
      { uptime: 3661, wantUptime: '1小时 1分', size: 1048576, wantSize: '1.00 MB' },
      { uptime: 86399, wantUptime: '23小时 59分', size: 1073741824, wantSize: '1.00 GB' },
      { uptime: 90000, wantUptime: '1天 1小时', size: 1099511627776, wantSize: '1.00 TB' },
      { uptime: 200 * 86400 + 7200, wantUptime: '200天 2小时', size: 1125899906842624, wantSize: '1024.00 TB' },
    ];
    for (const c of cases) {
      server.health.uptime_sec = c.uptime;
      server.health.upload_dir.size_bytes = c.size;
      await page.click('#probe-refresh');
      await page.locator('#stat-uptime', { hasText: new RegExp('^' + c.wantUptime + '$') }).waitFor();
      assert.equal(await page.locator('#dir-size').textContent(), c.wantSize, String(c.size));
    }
  });

  it('falls back when the answer lacks figures or fails', async () => {
    server.health = { status: 'down' };
    await page.goto(server.baseURL + '/admin/');
    await page.locator('#stat-status', { hasText: '● 异常' }).waitFor();
    assert.equal(await page.locator('#side-node').textContent(), '—');
    assert.equal(await page.locator('#stat-node').textContent(), '—');
    assert.equal(await page.locator('#stat-uptime').textContent(), '0分 0秒');
    assert.equal(await page.locator('#stat-os').textContent(), '—');
    assert.equal(await page.locator('#disk-total').textContent(), '—');
    assert.equal(await page.locator('#stat-status').evaluate((el) => getComputedStyle(el).color), 'rgb(220, 38, 38)');

    server.healthRaw = 'upstream broke';
    server.healthStatus = 502;
    await page.click('#probe-refresh');
    await page.locator('.toast.err', { hasText: '获取探针数据失败' }).waitFor();
    assert.equal(await page.locator('#stat-status').textContent(), '● 异常');
  });

  it('browses directories with breadcrumb and sorted rows', async () => {
    await openConsole();
    await openFiles();
    assert.ok(await page.locator('#page-probe').isHidden());
    assert.equal(await page.locator('#crumbs').textContent(), '📦 uploads');
    assert.deepEqual(await rowNames(), ['alice', 'bob', 'mixed', '<img src=x onerror="window.__xss=1">&amp;.zip', 'readme.md']);
    assert.equal(await page.locator('#summary').textContent(), '3 个目录，2 个文件');
    assert.ok(await page.locator('#del-dir').isHidden(), 'hidden in the upload directory');
    await page.screenshot({ path: path.join(shots, 'dashboard-files-root.png'), fullPage: true });

    await page.locator('#rows .dir-link', { hasText: 'mixed' }).click();
    await page.locator('#crumbs .current', { hasText: 'mixed' }).waitFor();
    assert.deepEqual(await rowNames(), ['a', 'b.zip', 'c.txt']);
    assert.deepEqual(await page.locator('#rows .icon-cell').allTextContents(), ['📁', '🗜️', '📄']);
    assert.deepEqual(await page.locator('#rows td.size').allTextContents(), ['—', '2.00 KB', '12.00 B']);
    assert.equal(await page.locator('#summary').textContent(), '1 个目录，2 个文件');
    assert.ok(await page.locator('#del-dir').isVisible(), 'shown one level down');

    await page.locator('#rows .dir-link', { hasText: 'a' }).click();
    await page.locator('#empty').waitFor();
    assert.equal(await page.locator('#crumbs').textContent(), '📦 uploads / mixed / a');
    assert.equal(await page.locator('#summary').textContent(), '空目录');
    assert.ok(await page.locator('#table').isHidden());
    assert.ok(await page.locator('#del-dir').isHidden(), 'hidden two levels down');
    await page.screenshot({ path: path.join(shots, 'dashboard-files-empty.png'), fullPage: true });

    await page.locator('#crumbs a', { hasText: 'mixed' }).click();
    await page.locator('#crumbs .current', { hasText: 'mixed' }).waitFor();
    await page.locator('#crumbs a', { hasText: '📦 uploads' }).click();
    await page.locator('#crumbs .current').waitFor({ state: 'detached' });
    assert.equal((await rowNames()).length, 5);

    const browsed = server.requests.filter((r) => r.path === '/admin/api/browse').map((r) => r.query);
    assert.deepEqual(browsed, ['', 'mixed', 'mixed/a', 'mixed', '']);
  });

  it('shows names with markup literally', async () => {
    await openConsole();
    await openFiles();
    const name = '<img src=x onerror="window.__xss=1">&amp;.zip';
    const row = page.locator('#rows tr', { hasText: name });
    assert.equal(await row.locator('td.name span:last-child').textContent(), name);
    assert.equal(await page.locator('#rows img').count(), 0);
    await row.locator('button', { hasText: '删除' }).click();
    assert.equal(await page.locator('#modal-desc').textContent(), '文件 ' + name + ' 将被永久删除，此操作不可恢复。');
    assert.equal(await page.locator('#modal img').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.click('#modal-cancel');
  });

  it('deletes one file through the dialog', async () => {
    await openConsole();
    await openFiles();
    await page.locator('#rows .dir-link', { hasText: 'alice' }).click();
    await page.locator('#crumbs .current', { hasText: 'alice' }).waitFor();

    const row = page.locator('#rows tr', { hasText: 'notes.txt' });
    await row.locator('button', { hasText: '删除' }).click();
    assert.ok(await page.locator('#modal').isVisible());
    assert.equal(await page.locator('#modal-title').textContent(), '确认删除');
    assert.equal(await page.locator('#modal-desc').textContent(), '文件 notes.txt 将被永久删除，此操作不可恢复。');
    await page.screenshot({ path: path.join(shots, 'dashboard-dialog.png') });
    await page.click('#modal-cancel');
    assert.ok(await page.locator('#modal').isHidden());
    assert.deepEqual(server.deletes, [], 'cancel sends nothing');

    await row.locator('button', { hasText: '删除' }).click();
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(server.deletes, ['alice/notes.txt']);
    assert.deepEqual(await toasts('ok'), ['删除成功']);
    assert.deepEqual(await rowNames(), ['nested', 'build-1.zip', 'build-2.zip']);
    assert.equal(await page.locator('#crumbs .current').textContent(), 'alice', 'stays in the directory');

    // A directory row names the directory in the dialog.
    await page.locator('#rows tr', { hasText: 'nested' }).locator('button', { hasText: '删除' }).click();
    assert.equal(await page.locator('#modal-desc').textContent(), '目录 nested 将被永久删除，此操作不可恢复。');
    await page.click('#modal-cancel');
  });

  it('reports a refused deletion with the server text', async () => {
    await openConsole();
    await openFiles();
    const cases = [
      { name: 'readme.md', failure: [404, { error: 'path not found' }], want: 'path not found' },
      { name: 'readme.md', failure: [500, {}], want: '删除失败' },
      { name: 'readme.md', failure: [502, 'bad gateway'], prefix: '删除失败: ' },
    ];
    for (const c of cases) {
      server.deleteFailures.set(c.name, c.failure);
      await page.locator('#rows tr', { hasText: c.name }).locator('button', { hasText: '删除' }).click();
      await page.click('#modal-confirm');
      await page.locator('#modal').waitFor({ state: 'hidden' });
      const shown = await page.locator('.toast.err').last().textContent();
      if (c.want) assert.equal(shown, c.want);
      else assert.ok(shown.startsWith(c.prefix) && shown.length > c.prefix.length, shown);
      assert.equal(await page.locator('.toast.err').last().evaluate((el) => getComputedStyle(el).backgroundColor), RED);
    }
    assert.equal(await page.locator('.toast.ok').count(), 0);
  });

  it('batch-deletes the selected entries one after another', async () => {
    await openConsole();
    await openFiles();
    await page.locator('#rows .dir-link', { hasText: 'alice' }).click();
    await page.locator('#crumbs .current', { hasText: 'alice' }).waitFor();
    assert.ok(await page.locator('#selbar').isHidden());

    // Select all, then clear one: the bar follows the count.
    await page.check('#check-all');
    assert.equal(await page.locator('#sel-count').textContent(), '已选 4 项');
    await page.locator('#rows tr', { hasText: 'build-2.zip' }).locator('input[type=checkbox]').uncheck();
    assert.equal(await page.locator('#sel-count').textContent(), '已选 3 项');
    await page.screenshot({ path: path.join(shots, 'dashboard-selection.png') });

    await page.click('#del-selected');
    assert.equal(await page.locator('#modal-title').textContent(), '批量删除');
    assert.equal(await page.locator('#modal-desc').textContent(), '将删除选中的 3 项，此操作不可恢复。');
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });

    assert.deepEqual(server.deletes, ['alice/nested', 'alice/build-1.zip', 'alice/notes.txt'], 'row order');
    assert.equal(server.maxDeletesInFlight, 1, 'each waits for the previous one');
    const order = server.requests.filter((r) => r.path !== '/admin/api/health').map((r) => r.method + ' ' + r.query);
    assert.deepEqual(order.slice(-6), [
      'DELETE alice/nested', 'GET alice', 'DELETE alice/build-1.zip', 'GET alice', 'DELETE alice/notes.txt', 'GET alice',
    ]);
    assert.deepEqual(await toasts('ok'), ['删除成功', '删除成功', '删除成功']);
    assert.deepEqual(await rowNames(), ['build-2.zip']);
    assert.ok(await page.locator('#selbar').isHidden());
    await page.screenshot({ path: path.join(shots, 'dashboard-batch-toasts.png') });

    // Nothing selected: the button does nothing.
    await page.locator('#selbar').evaluate((el) => el.classList.remove('hidden'));
    await page.click('#del-selected');
    assert.ok(await page.locator('#modal').isHidden());
  });

  it('deletes a first-level directory only from inside it', async () => {
    await openConsole();
    await openFiles();
    // Two levels down the button is hidden, and pressing it anyway only warns.
    await page.locator('#rows .dir-link', { hasText: 'alice' }).click();
    await page.locator('#crumbs .current', { hasText: 'alice' }).waitFor();
    await page.locator('#rows .dir-link', { hasText: 'nested' }).click();
    await page.locator('#crumbs .current', { hasText: 'nested' }).waitFor();
    assert.ok(await page.locator('#del-dir').isHidden());
    await page.locator('#del-dir').evaluate((el) => el.click());
    await page.locator('.toast.err', { hasText: '只能在用户目录层删除' }).waitFor();
    assert.ok(await page.locator('#modal').isHidden());

    await page.locator('#crumbs a', { hasText: 'alice' }).click();
    await page.locator('#crumbs .current', { hasText: 'alice' }).waitFor();
    await page.locator('#del-dir').waitFor();
    await page.screenshot({ path: path.join(shots, 'dashboard-files-user-dir.png'), fullPage: true });
    await page.click('#del-dir');
    assert.equal(await page.locator('#modal-title').textContent(), '确认删除用户目录');
    assert.equal(await page.locator('#modal-desc').textContent(), '将删除 alice 目录及其所有文件，此操作不可恢复！');
    await page.click('#modal-confirm');
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(server.deletes, ['alice']);
    assert.deepEqual(await toasts('ok'), ['删除成功']);
    assert.equal(await page.locator('#crumbs').textContent(), '📦 uploads', 'back in the upload directory');
    assert.deepEqual(await rowNames(), ['bob', 'mixed', '<img src=x onerror="window.__xss=1">&amp;.zip', 'readme.md']);
    assert.ok(await page.locator('#del-dir').isHidden());
  });

  it('shows a browse failure as an empty directory and toasts vanish', async () => {
    await openConsole();
    await openFiles();
    // A path that is a file: the server answers 400 with an error object.
    await page.evaluate(() => browseDir('readme.md'));
    await page.locator('#empty').waitFor();
    assert.equal(await page.locator('#summary').textContent(), '空目录');

    await page.click('#files-refresh');
    await page.locator('#empty').waitFor();
    await server.stop();
    await page.click('#files-refresh');
    const toast = page.locator('.toast.err', { hasText: '加载目录失败' });
    await toast.waitFor();
    assert.ok(await page.locator('#loading').isHidden());
    await toast.waitFor({ state: 'detached', timeout: 10000 });
    server = null;
  });

  it('ignores a late answer for a directory the operator has left', async () => {
    await openConsole();
    await openFiles();
    server.browseDelays.set('alice', 400);
    const late = page.waitForResponse((r) => r.url().endsWith('/admin/api/browse?path=alice'));
    await page.locator('#rows .dir-link', { hasText: 'alice' }).click();
    await page.click('#nav-files'); // back to the upload directory before alice answers
    await late;
    // Give the page time to (wrongly) draw the late answer; nothing observable marks "ignored".
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await page.locator('#crumbs').textContent(), '📦 uploads');
    assert.equal((await rowNames()).length, 5);
    assert.ok(await page.locator('#del-dir').isHidden());
  });

  it('keeps to a narrow window without overflow', async () => {
    await page.setViewportSize({ width: 1024, height: 700 });
    await openConsole();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0);
    await page.screenshot({ path: path.join(shots, 'dashboard-probe-1024.png'), fullPage: true });
    await openFiles();
    const filesOverflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(filesOverflow, 0);
    await page.screenshot({ path: path.join(shots, 'dashboard-files-1024.png'), fullPage: true });
  });
});
