// The archives view as an operator uses it: one page of stored archives at a time,
// ordered and filtered by the server, single and batch deletion through the
// confirmation dialog, and the stored total against the size cap.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';

import { FakeConsole, MARKUP_KEY, manyObjects, pageSuite } from './harness.mjs';

const RED = 'rgb(239, 68, 68)';
const AMBER = 'rgb(245, 158, 11)';
const BLUE = 'rgb(59, 130, 246)';
const GiB = 1073741824;
const MiB = 1048576;

// The default archives of the stand-in (see defaultObjects).
const A = 'alpha.zip';
const B = 'Beta-build.zip';
const G = 'gamma.zip';
const D = 'delta release#1%.zip';
const M = MARKUP_KEY;

describe('archives view', () => {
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

  // Runs `action` and waits until `answers` list calls have been answered and shown.
  async function listed(action, answers = 1) {
    let seen = 0;
    const answered = page.waitForResponse((r) => r.url().includes('/admin/api/objects') && ++seen === answers);
    await action();
    await answered;
    await page.locator('#arch-loading').waitFor({ state: 'hidden' });
  }

  async function openArchives() {
    await page.goto(server.baseURL + '/admin/');
    await page.locator('#stat-uptime').filter({ hasNotText: '—' }).waitFor();
    await listed(() => page.click('#nav-archives'));
  }

  const keys = () => page.locator('#arch-rows td.key').allTextContents();
  const text = async (id) => (await page.locator(id).textContent()).trim();
  const lists = () => server.requests.filter((r) => r.path === '/admin/api/objects').map((r) => r.params);
  const lastList = () => lists().at(-1);
  const toasts = (kind) => page.locator('.toast.' + kind).allTextContents();
  const rowOf = (key) => page.locator('#arch-rows tr').filter({ has: page.locator('td.key', { hasText: key }) });

  it('lists the archives with sizes and times', async () => {
    await openArchives();
    assert.ok(await page.locator('#nav-archives').evaluate((el) => el.classList.contains('active')));
    assert.ok(await page.locator('#page-probe').isHidden());
    assert.ok(await page.locator('#page-files').isHidden());
    assert.deepEqual(lists(), [{ offset: '0', limit: '100', q: '', sort: 'cache_key' }]);

    const rows = await page.locator('#arch-rows tr').evaluateAll((trs) =>
      trs.map((tr) => Array.from(tr.querySelectorAll('td')).slice(1).map((td) => td.textContent)));
    assert.deepEqual(rows, [
      [M, '500.00 B', '2023-12-31T23:59:59Z', '2024-03-08T00:00:00Z', '删除'],
      [B, '1.00 MB', '2024-01-10T08:00:00Z', '2024-03-07T09:30:00Z', '删除'],
      [A, '1.50 KB', '2024-03-05T14:07:09Z', '2024-03-06T10:00:00Z', '删除'],
      [D, '1.00 GB', '2024-03-01T00:00:00Z', '2024-03-01T00:00:01Z', '删除'],
      [G, '10.00 B', '2024-02-20T12:00:00Z', '2024-02-21T00:00:00Z', '删除'],
    ]);
    assert.deepEqual(await page.locator('#arch-table th').allTextContents(), ['', '缓存键', '大小', '上传时间', '最近访问', '操作']);
    assert.equal(await page.locator('#arch-rows button', { hasText: '删除' }).first()
      .evaluate((el) => getComputedStyle(el).backgroundColor), RED);
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 5 个归档');
    assert.ok(await page.locator('#arch-prev').isDisabled());
    assert.ok(await page.locator('#arch-next').isDisabled());
    assert.equal(await page.locator('#arch-filter').getAttribute('placeholder'), '按缓存键筛选');
    assert.equal(await page.locator('#arch-table th[aria-sort]').count(), 0, 'no order picked yet');
    await page.screenshot({ path: path.join(shots, 'archives-list.png'), fullPage: true });

    // Refresh asks again for the same page and for the free space.
    const before = server.requests.length;
    const health = page.waitForResponse((r) => r.url().endsWith('/admin/api/health'));
    await listed(() => page.click('#arch-refresh'));
    await health;
    assert.deepEqual(server.requests.slice(before).map((r) => r.path).sort(), ['/admin/api/health', '/admin/api/objects']);
  });

  it('shows keys with markup literally and deletes them by their exact key', async () => {
    await openArchives();
    assert.equal(await rowOf(M).locator('td.key').textContent(), M);
    assert.equal(await page.locator('#arch-rows img').count(), 0);
    await rowOf(M).locator('button', { hasText: '删除' }).click();
    assert.equal(await text('#modal-desc'), '归档 ' + M + ' 将被永久删除，此操作不可恢复。');
    assert.equal(await page.locator('#modal img').count(), 0);
    await listed(() => page.click('#modal-confirm'));
    assert.deepEqual(server.deletes, [M]);
    assert.ok(server.requests.some((r) => r.method === 'DELETE' && r.path === '/admin/api/files/' + encodeURIComponent(M)));
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(await keys(), [B, A, D, G]);
  });

  it('sorts by each column in both directions', async () => {
    await openArchives();
    const cases = [
      { header: '缓存键', field: 'cache_key', ascending: [M, B, A, D, G] },
      { header: '大小', field: 'size_bytes', ascending: [G, M, A, B, D] },
      { header: '上传时间', field: 'updated_at', ascending: [M, B, G, D, A] },
      { header: '最近访问', field: 'last_access', ascending: [G, D, A, B, M] },
    ];
    for (const c of cases) {
      const th = page.locator('#arch-table th', { hasText: c.header });
      for (const [sort, arrow, aria, want] of [
        [c.field, '▲', 'ascending', c.ascending],
        ['-' + c.field, '▼', 'descending', c.ascending.slice().reverse()],
      ]) {
        await listed(() => th.click());
        assert.deepEqual(lastList(), { offset: '0', limit: '100', q: '', sort }, sort);
        assert.deepEqual(await keys(), want, sort);
        assert.equal(await th.locator('.arrow').textContent(), arrow, sort);
        assert.equal(await th.getAttribute('aria-sort'), aria, sort);
        assert.equal(await page.locator('#arch-table th[aria-sort]').count(), 1, 'one column shows the order');
      }
    }
    await page.screenshot({ path: path.join(shots, 'archives-sorted.png'), fullPage: true });

    // The headers answer the keyboard too.
    await page.locator('#arch-table th', { hasText: '大小' }).focus();
    await listed(() => page.keyboard.press('Enter'));
    assert.equal(lastList().sort, 'size_bytes');
  });

  it('filters on the key after a pause or at once on Enter', async () => {
    // The page's timers run on a paused fake clock that the test advances.
    await page.clock.install({ time: 0 });
    await openArchives();
    await page.clock.pauseAt(600000);
    const filter = page.locator('#arch-filter');
    // Real time for a request sent when it should not have been to arrive.
    const settle = () => new Promise((resolve) => setTimeout(resolve, 150));

    // Keystrokes within the pause send one request, with the whole text.
    await filter.pressSequentially('ALP');
    await settle();
    assert.equal(lists().length, 1, 'nothing sent while typing');
    await page.clock.runFor(299);
    await settle();
    assert.equal(lists().length, 1, 'nothing sent before the pause ends');
    await listed(() => page.clock.runFor(1));
    assert.deepEqual(lists().slice(1), [{ offset: '0', limit: '100', q: 'ALP', sort: 'cache_key' }]);
    assert.deepEqual(await keys(), [A]);
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 1 个归档');
    assert.equal(await text('#cap-stored'), '1.00 GB', 'the stored total covers all archives');

    // Enter applies at once; the pending pause then sends nothing more.
    await filter.fill('nomatch');
    await listed(() => filter.press('Enter'));
    assert.equal(lastList().q, 'nomatch');
    assert.ok(await page.locator('#arch-empty').isVisible());
    assert.equal(await text('#arch-empty'), '📭暂无归档');
    assert.ok(await page.locator('#arch-table').isHidden());
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 0 个归档');
    await page.screenshot({ path: path.join(shots, 'archives-empty.png'), fullPage: true });
    await page.clock.runFor(1000);
    await settle();
    assert.equal(lists().length, 3);

    await filter.fill('');
    await listed(() => filter.press('Enter'));
    assert.equal(lastList().q, '');
    assert.equal((await keys()).length, 5);
  });

  it('pages through 250 archives one page at a time', async () => {
    server.objects = manyObjects(250);
    server.objectsDelayMs = 50;
    await openArchives();
    const pages = [
      { offset: '0', first: 'key-000', last: 'key-099', rows: 100, label: '第 1 / 3 页，共 250 个归档', prev: false, next: true },
      { offset: '100', first: 'key-100', last: 'key-199', rows: 100, label: '第 2 / 3 页，共 250 个归档', prev: true, next: true },
      { offset: '200', first: 'key-200', last: 'key-249', rows: 50, label: '第 3 / 3 页，共 250 个归档', prev: true, next: false },
    ];
    const check = async (want) => {
      assert.deepEqual(lastList(), { offset: want.offset, limit: '100', q: '', sort: 'cache_key' }, want.label);
      const shown = await keys();
      assert.equal(shown.length, want.rows, want.label);
      assert.equal(shown[0], want.first, want.label);
      assert.equal(shown.at(-1), want.last, want.label);
      assert.equal(await text('#arch-page'), want.label);
      assert.equal(await page.locator('#arch-prev').isEnabled(), want.prev, want.label);
      assert.equal(await page.locator('#arch-next').isEnabled(), want.next, want.label);
    };
    await check(pages[0]);
    await listed(() => page.click('#arch-next'));
    await check(pages[1]);
    await listed(() => page.click('#arch-next'));
    await check(pages[2]);
    await page.screenshot({ path: path.join(shots, 'archives-last-page.png'), fullPage: true });
    await listed(() => page.click('#arch-prev'));
    await check(pages[1]);
    assert.equal(lists().length, 4);
    assert.equal(server.maxObjectsInFlight, 1, 'one page fetched at a time');

    // An order or a filter starts again at the first page.
    await listed(() => page.locator('#arch-table th', { hasText: '大小' }).click());
    assert.deepEqual(lastList(), { offset: '0', limit: '100', q: '', sort: 'size_bytes' });
    assert.equal(await text('#arch-page'), '第 1 / 3 页，共 250 个归档');
    await listed(() => page.click('#arch-next'));
    await page.locator('#arch-filter').fill('key-2');
    const sent = lists().length;
    await listed(() => page.locator('#arch-filter').press('Enter'));
    assert.deepEqual(lists().slice(sent), [{ offset: '0', limit: '100', q: 'key-2', sort: 'size_bytes' }]);
    assert.equal(await text('#arch-page'), '第 1 / 1 页，共 50 个归档');
    assert.equal(server.maxObjectsInFlight, 1, 'one page fetched at a time');
  });

  it('steps back a page when the last archive of the last page is deleted', async () => {
    server.objects = manyObjects(201);
    await openArchives();
    await listed(() => page.click('#arch-next'));
    await listed(() => page.click('#arch-next'));
    assert.deepEqual(await keys(), ['key-200']);
    await rowOf('key-200').locator('button', { hasText: '删除' }).click();
    await listed(() => page.click('#modal-confirm'), 2);
    assert.deepEqual(lists().slice(-2).map((q) => q.offset), ['200', '100']);
    assert.equal(await text('#arch-page'), '第 2 / 2 页，共 200 个归档');
    assert.equal((await keys()).at(-1), 'key-199');
    assert.ok(await page.locator('#arch-next').isDisabled());
  });

  it('deletes one archive through the dialog', async () => {
    await openArchives();
    await rowOf(D).locator('button', { hasText: '删除' }).click();
    assert.ok(await page.locator('#modal').isVisible());
    assert.equal(await text('#modal-title'), '确认删除');
    assert.equal(await text('#modal-desc'), '归档 ' + D + ' 将被永久删除，此操作不可恢复。');
    await page.screenshot({ path: path.join(shots, 'archives-dialog.png') });
    await page.click('#modal-cancel');
    assert.ok(await page.locator('#modal').isHidden());
    assert.deepEqual(server.deletes, [], 'cancel sends nothing');

    const listsBefore = lists().length;
    await rowOf(D).locator('button', { hasText: '删除' }).click();
    await listed(() => page.click('#modal-confirm'));
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(server.deletes, [D]);
    assert.ok(server.requests.some((r) => r.method === 'DELETE' && r.path === '/admin/api/files/delta%20release%231%25.zip'));
    assert.deepEqual(lists().slice(listsBefore), [{ offset: '0', limit: '100', q: '', sort: 'cache_key' }], 'reloads the page');
    assert.deepEqual(await toasts('ok'), ['删除成功']);
    assert.deepEqual(await keys(), [M, B, A, G]);
  });

  it('reports a refused deletion with the server text', async () => {
    await openArchives();
    const cases = [
      { failure: [404, { error: 'file not found' }], want: 'file not found' },
      { failure: [500, {}], want: '删除失败' },
      { failure: [502, 'bad gateway'], prefix: '删除失败: ' },
    ];
    for (const c of cases) {
      server.deleteFailures.set(A, c.failure);
      await rowOf(A).locator('button', { hasText: '删除' }).click();
      await listed(() => page.click('#modal-confirm'));
      const shown = await page.locator('.toast.err').last().textContent();
      if (c.want) assert.equal(shown, c.want);
      else assert.ok(shown.startsWith(c.prefix) && shown.length > c.prefix.length, shown);
      assert.equal(await page.locator('.toast.err').last().evaluate((el) => getComputedStyle(el).backgroundColor), RED);
      assert.ok((await keys()).includes(A));
    }
    assert.equal(await page.locator('.toast.ok').count(), 0);
  });

  it('batch-deletes the selected archives one after another', async () => {
    await openArchives();
    assert.ok(await page.locator('#arch-selbar').isHidden());
    await page.check('#arch-check-all');
    assert.equal(await text('#arch-sel-count'), '已选 5 项');
    await rowOf(G).locator('input[type=checkbox]').uncheck();
    assert.equal(await text('#arch-sel-count'), '已选 4 项');
    await page.screenshot({ path: path.join(shots, 'archives-selection.png') });

    // One refused in the middle: the others still go, one at a time, then one reload.
    server.deleteFailures.set(B, [404, { error: 'file not found' }]);
    await page.click('#arch-del-selected');
    assert.equal(await text('#modal-title'), '批量删除');
    assert.equal(await text('#modal-desc'), '将删除选中的 4 个归档，此操作不可恢复。');
    const before = server.requests.length;
    await listed(() => page.click('#modal-confirm'));
    await page.locator('#modal').waitFor({ state: 'hidden' });
    assert.deepEqual(server.deletes, [M, B, A, D], 'row order');
    assert.equal(server.maxDeletesInFlight, 1, 'each waits for the previous one');
    const order = server.requests.slice(before).filter((r) => r.path !== '/admin/api/health').map((r) => r.method + ' ' + r.path);
    assert.deepEqual(order, [
      ...[M, B, A, D].map((k) => 'DELETE /admin/api/files/' + encodeURIComponent(k)),
      'GET /admin/api/objects',
    ]);
    assert.deepEqual(await toasts('err'), ['file not found']);
    assert.deepEqual(await toasts('ok'), ['删除成功 3 / 4 项']);
    assert.deepEqual(await keys(), [B, G]);
    assert.ok(await page.locator('#arch-selbar').isHidden());
    assert.ok(!(await page.locator('#arch-check-all').isChecked()));

    server.deleteFailures.clear();
    await page.check('#arch-check-all');
    await page.click('#arch-del-selected');
    await listed(() => page.click('#modal-confirm'));
    assert.deepEqual(server.deletes.slice(4), [B, G]);
    assert.deepEqual(await toasts('ok'), ['删除成功 3 / 4 项', '删除成功']);
    await page.locator('#arch-empty').waitFor();
    await page.screenshot({ path: path.join(shots, 'archives-batch-toasts.png'), fullPage: true });

    // Nothing selected: the button does nothing.
    await page.locator('#arch-selbar').evaluate((el) => el.classList.remove('hidden'));
    await page.click('#arch-del-selected');
    assert.ok(await page.locator('#modal').isHidden());
  });

  it('shows the stored total against the cap and the free space', async () => {
    await openArchives();
    assert.equal(await text('#cap-free'), '195.00 GB');
    const cases = [
      { size: 256 * MiB, cap: GiB, stored: '256.00 MB', limit: '1.00 GB', pct: '25.00%', colour: BLUE, width: 25 },
      { size: 700 * MiB, cap: GiB, stored: '700.00 MB', limit: '1.00 GB', pct: '68.36%', colour: AMBER, width: 68.36 },
      { size: 1.5 * GiB, cap: GiB, stored: '1.50 GB', limit: '1.00 GB', pct: '150.00%', colour: RED, width: 100 },
      { size: 3 * GiB, cap: 0, stored: '3.00 GB', limit: '未设上限' },
    ];
    for (const c of cases) {
      server.objects = [{ cache_key: 'one.zip', size_bytes: c.size, updated_at: 't', last_access: 't' }];
      server.maxSizeBytes = c.cap;
      server.health.disk.free_bytes = c.size;
      await listed(() => page.click('#arch-refresh'));
      await page.locator('#cap-free', { hasText: c.stored }).waitFor();
      assert.equal(await text('#cap-stored'), c.stored, c.pct);
      assert.equal(await text('#cap-limit'), c.limit, c.pct);
      if (!c.pct) {
        assert.ok(await page.locator('#cap-bar').isHidden(), 'no bar without a cap');
        assert.ok(await page.locator('#cap-pct').isHidden(), 'no percentage without a cap');
        await page.screenshot({ path: path.join(shots, 'archives-no-cap.png'), fullPage: true });
        continue;
      }
      assert.equal(await text('#cap-pct'), c.pct);
      assert.equal(await page.locator('#cap-bar').evaluate((el) => getComputedStyle(el).backgroundColor), c.colour, c.pct);
      await page.waitForFunction(
        ([width]) => {
          const el = document.getElementById('cap-bar');
          const r = el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width;
          return Math.abs(r * 100 - width) < 0.5;
        },
        [c.width],
      );
      if (c.colour === AMBER) await page.screenshot({ path: path.join(shots, 'archives-capacity.png'), fullPage: true });
    }
  });

  it('marks the archives the last verification found damaged until they are replaced', async () => {
    server.verifiedAt = '2026-12-17T03:00:00Z';
    server.objects.find((o) => o.cache_key === A).corrupt = true;
    await openArchives();
    const marks = page.locator('#arch-rows .badge.mark');
    assert.equal(await marks.count(), 1);
    const mark = rowOf(A).locator('.badge.mark');
    assert.equal(await mark.textContent(), '已损坏');
    assert.equal(await mark.getAttribute('title'),
      '上次校验（2026-12-17T03:00:00Z）发现此归档的内容与上传时记录的 SHA-256 不符。重新上传此键可清除标记。');
    assert.equal(await mark.evaluate((el) => getComputedStyle(el).color), 'rgb(220, 38, 38)');
    assert.equal(await rowOf(A).locator('input[type=checkbox]').getAttribute('data-key'), A);
    await page.screenshot({ path: path.join(shots, 'archives-corrupt.png'), fullPage: true });

    // An upload replaced it: the next answer no longer names it.
    delete server.objects.find((o) => o.cache_key === A).corrupt;
    await listed(() => page.click('#arch-refresh'));
    assert.equal(await marks.count(), 0);
    assert.equal(await rowOf(A).locator('td.key').textContent(), A);
  });

  it('keeps to a narrow window without overflow', async () => {
    await page.setViewportSize({ width: 1024, height: 700 });
    server.objects.push({ cache_key: 'k'.repeat(200), size_bytes: 1, updated_at: 't', last_access: 't' });
    await openArchives();
    await page.check('#arch-check-all');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0);
    await page.screenshot({ path: path.join(shots, 'archives-1024.png'), fullPage: true });
  });
});
