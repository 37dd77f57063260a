// The probe view's traffic charts as an operator sees them: the last hour of the stats
// call drawn as bars and lines that agree with the samples, gaps where a minute has no
// value, refreshed by the button and every 30 s while the view is shown, the old charts
// kept when the call fails, and no request leaving the console's own origin.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';

import { FakeConsole, pageSuite, statsSamples } from './harness.mjs';

const RED = 'rgb(239, 68, 68)';
const LAST = '2026-12-16T18:00:00Z';

// A known hour: traffic in the oldest minute, one in the middle and the last two; the
// others are empty (zeros, no timings).
const MINUTES = {
  0: { uploads: 2, downloads: 1, upload_bytes: 2048, download_bytes: 1024, hits: 1, misses: 0, p50_ms: 100, p95_ms: 200 },
  50: { uploads: 1, downloads: 0, upload_bytes: 512, download_bytes: 0, hits: 0, misses: 2, p50_ms: 5, p95_ms: 5 },
  58: { uploads: 6, downloads: 3, upload_bytes: 10240, download_bytes: 3072, hits: 3, misses: 1, p50_ms: 8.25, p95_ms: 30 },
  59: { uploads: 3, downloads: 5, upload_bytes: 3072, download_bytes: 5120, hits: 5, misses: 1, p50_ms: 12.5, p95_ms: 40 },
};

describe('probe charts', () => {
  let browser;
  let shots;
  let server;
  let page;
  pageSuite({
    async start(browser) {
      const server = await new FakeConsole().start();
      server.stats = { interval_sec: 60, samples: statsSamples(LAST, MINUTES) };
      return server;
    },
    bind: (state) => ({ browser, shots, server, page } = state),
  });

  // Waits until the stand-in has answered `n` stats calls in all and the page has drawn.
  async function statsAnswered(n) {
    for (let i = 0; server.statsRequests < n; i++) {
      assert.ok(i < 200, `expected ${n} stats calls, saw ${server.statsRequests}`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }

  async function openConsole() {
    await page.goto(server.baseURL + '/admin/');
    await page.locator('#stat-uptime').filter({ hasNotText: '—' }).waitFor();
    await page.locator('#chart-transfers rect.chart-bar').first().waitFor({ state: 'attached' });
  }

  // Everything a chart has drawn, read back from its SVG.
  function chart(id) {
    return page.locator('#' + id).evaluate((card) => {
      const svg = card.querySelector('svg');
      const series = {};
      for (const g of svg.querySelectorAll('g.series')) {
        series[g.dataset.series] = {
          // Where each mark is drawn (its box as rendered, for a point its centre), in the
          // chart's own units.
          marks: Array.from(g.querySelectorAll('rect.chart-bar, circle.point')).map((el) => {
            const box = el.getBBox();
            const bar = el.tagName === 'rect';
            return {
              start: el.dataset.start,
              value: Number(el.dataset.value),
              hits: el.dataset.hits === undefined ? undefined : Number(el.dataset.hits),
              misses: el.dataset.misses === undefined ? undefined : Number(el.dataset.misses),
              x: bar ? box.x : box.x + box.width / 2,
              top: bar ? box.y : box.y + box.height / 2,
              height: bar ? box.height : undefined,
              tip: el.querySelector('title')?.textContent,
            };
          }),
          path: g.querySelector('path.line')?.getAttribute('d') ?? null,
        };
      }
      return {
        title: card.querySelector('h3').textContent,
        legend: Array.from(card.querySelectorAll('.legend [data-series]')).map((el) => [el.dataset.series, el.textContent]),
        top: Number(svg.dataset.top),
        baseline: Number(svg.dataset.baseline),
        plotTop: Number(svg.dataset.plotTop),
        yTicks: Array.from(svg.querySelectorAll('text.tick-y')).map((el) => [Number(el.dataset.value), el.textContent]),
        xTicks: Array.from(svg.querySelectorAll('text.tick-x')).map((el) => [el.dataset.start, el.textContent]),
        series,
        noData: svg.querySelector('text.no-data') !== null,
      };
    });
  }

  // The mark of each value sits at value / top of the plot's height above the baseline.
  function assertScaled(c, mark, want, what) {
    assert.ok(Math.abs(mark.value - want) < 1e-9, `${what}: value ${mark.value}, want ${want}`);
    const above = c.baseline - mark.top;
    assert.ok(Math.abs(above - want / c.top * (c.baseline - c.plotTop)) < 0.01, `${what}: ${above} above the baseline`);
    if (mark.height !== undefined) assert.ok(Math.abs(mark.height - above) < 0.01, `${what}: height ${mark.height}`);
  }

  it('draws the samples as bars and lines that agree with them', async () => {
    await openConsole();
    const samples = server.stats.samples;
    const starts = samples.map((s) => s.start);

    const bars = [
      { id: 'chart-transfers', title: '📈 每分钟上传/下载次数', keys: ['uploads', 'downloads'], top: 6 },
      { id: 'chart-bytes', title: '📦 每分钟传输字节', keys: ['upload_bytes', 'download_bytes'], top: 10240 },
    ];
    for (const b of bars) {
      const c = await chart(b.id);
      assert.equal(c.title, b.title);
      assert.deepEqual(c.legend, [[b.keys[0], '上传'], [b.keys[1], '下载']], b.id);
      assert.equal(c.top, b.top, b.id);
      for (const key of b.keys) {
        const marks = c.series[key].marks;
        assert.deepEqual(marks.map((m) => m.start), starts, `${key}: one bar a minute, oldest first`);
        marks.forEach((m, i) => assertScaled(c, m, samples[i][key], `${key} ${m.start}`));
        for (let i = 1; i < marks.length; i++) assert.ok(marks[i].x > marks[i - 1].x, `${key}: left to right`);
      }
    }
    const transfers = await chart('chart-transfers');
    assert.deepEqual(transfers.yTicks, [[0, '0'], [2, '2'], [4, '4'], [6, '6']]);
    assert.ok(transfers.series.uploads.marks[59].tip.endsWith(' 上传 3'), transfers.series.uploads.marks[59].tip);

    // The byte axis and tooltips speak fmtBytes.
    const bytes = await chart('chart-bytes');
    assert.deepEqual(bytes.yTicks, [[0, '0 B'], [5120, '5.00 KB'], [10240, '10.00 KB']]);
    assert.ok(bytes.series.download_bytes.marks[59].tip.endsWith(' 下载 5.00 KB'), bytes.series.download_bytes.marks[59].tip);
    assert.ok(bytes.series.upload_bytes.marks[50].tip.endsWith(' 上传 512.00 B'), bytes.series.upload_bytes.marks[50].tip);

    // Hit ratio: hits / (hits + misses) in %, no point for minutes with neither.
    const hits = await chart('chart-hits');
    assert.equal(hits.title, '🎯 命中率');
    assert.deepEqual(hits.legend, [['hit_ratio', '命中率']]);
    assert.equal(hits.top, 100);
    assert.deepEqual(hits.yTicks.map(([, label]) => label), ['0%', '25%', '50%', '75%', '100%']);
    const ratio = hits.series.hit_ratio;
    const cases = [
      { i: 0, want: 100, hits: 1, misses: 0, tip: '100%（命中 1 / 未命中 0）' },
      { i: 50, want: 0, hits: 0, misses: 2, tip: '0%（命中 0 / 未命中 2）' },
      { i: 58, want: 75, hits: 3, misses: 1, tip: '75%（命中 3 / 未命中 1）' },
      { i: 59, want: 500 / 6, hits: 5, misses: 1, tip: '83.3%（命中 5 / 未命中 1）' },
    ];
    assert.deepEqual(ratio.marks.map((m) => m.start), cases.map((c) => starts[c.i]));
    ratio.marks.forEach((m, k) => {
      const c = cases[k];
      assertScaled(hits, m, c.want, 'hit ratio ' + m.start);
      assert.deepEqual([m.hits, m.misses], [c.hits, c.misses]);
      assert.ok(m.tip.endsWith(' 命中率 ' + c.tip), m.tip);
    });
    // The line breaks at the gaps: minute 0 alone, minute 50 alone, minutes 58-59 joined.
    assert.equal(ratio.path.match(/M/g).length, 3, ratio.path);
    assert.equal(ratio.path.match(/L/g).length, 1, ratio.path);

    // Timings: points where the minute has them, gaps where null.
    const latency = await chart('chart-latency');
    assert.equal(latency.title, '⏱️ 传输耗时 p50/p95');
    assert.deepEqual(latency.legend, [['p50_ms', 'p50'], ['p95_ms', 'p95']]);
    assert.equal(latency.top, 200);
    assert.deepEqual(latency.yTicks.map(([, label]) => label), ['0 ms', '50 ms', '100 ms', '150 ms', '200 ms']);
    for (const key of ['p50_ms', 'p95_ms']) {
      const marks = latency.series[key].marks;
      assert.deepEqual(marks.map((m) => m.start), [0, 50, 58, 59].map((i) => starts[i]), key);
      marks.forEach((m) => assertScaled(latency, m, samples[starts.indexOf(m.start)][key], `${key} ${m.start}`));
      assert.equal(latency.series[key].path.match(/M/g).length, 3, key);
    }
    assert.ok(latency.series.p50_ms.marks[2].tip.endsWith(' p50 8.3 ms'), latency.series.p50_ms.marks[2].tip);
    assert.ok(latency.series.p50_ms.marks[3].tip.endsWith(' p50 12.5 ms'), latency.series.p50_ms.marks[3].tip);

    // The minute axis: every tenth minute, as the browser's clock shows it.
    const tenths = await page.evaluate((all) => all.filter((s) => new Date(s).getMinutes() % 10 === 0), starts);
    assert.equal(tenths.length, 6);
    for (const c of [transfers, bytes, hits, latency]) {
      assert.deepEqual(c.xTicks.map(([start]) => start), tenths, c.title);
      for (const [start, label] of c.xTicks) {
        const want = await page.evaluate((s) => new Intl.DateTimeFormat('zh-CN', {
          hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
        }).format(new Date(s)), start);
        assert.equal(label, want, start);
      }
    }
    const look = await page.locator('.chart').evaluateAll((cards) => cards.map((el) => {
      const s = getComputedStyle(el);
      return [s.backgroundColor, s.borderRadius];
    }));
    assert.deepEqual(look, Array(4).fill(['rgb(255, 255, 255)', '12px']), 'cards like the others');
    await page.screenshot({ path: path.join(shots, 'charts-probe.png'), fullPage: true });
  });

  it('shows an hour without traffic as zero bars and empty lines', async () => {
    server.stats = { interval_sec: 60, samples: statsSamples(LAST) };
    await openConsole();
    for (const id of ['chart-transfers', 'chart-bytes']) {
      const c = await chart(id);
      for (const s of Object.values(c.series)) {
        assert.equal(s.marks.length, 60, id);
        assert.ok(s.marks.every((m) => m.value === 0 && m.height === 0), id);
      }
      assert.ok(!c.noData, id);
    }
    for (const id of ['chart-hits', 'chart-latency']) {
      const c = await chart(id);
      for (const s of Object.values(c.series)) assert.deepEqual([s.marks.length, s.path], [0, null], id);
      assert.ok(c.noData, id);
    }
  });

  it('refreshes with the button and every 30 s while the probe view is shown', async () => {
    await page.clock.install({ time: new Date(LAST) });
    await openConsole();
    await statsAnswered(1);
    assert.equal(server.statsRequests, 1, 'once at load');

    // The button asks again, beside the health figures, and redraws.
    server.stats.samples.at(-1).uploads = 4;
    await page.click('#probe-refresh');
    await statsAnswered(2);
    await page.locator(`#chart-transfers [data-series=uploads] rect[data-start="${LAST}"][data-value="4"]`).waitFor({ state: 'attached' });

    const steps = [
      { advance: 29000, want: 2, what: 'not before 30 s' },
      { advance: 1000, want: 3, what: 'at 30 s' },
      { advance: 30000, want: 4, what: 'at 60 s' },
    ];
    for (const s of steps) {
      await page.clock.runFor(s.advance);
      await statsAnswered(s.want);
      assert.equal(server.statsRequests, s.want, s.what);
    }

    // Elsewhere in the console the timer asks nothing; back in the probe view it asks at
    // once and then every 30 s again.
    await page.click('#nav-files');
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await page.clock.runFor(90000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(server.statsRequests, 4, 'no calls while the files view is shown');
    await page.click('#nav-archives');
    await page.clock.runFor(60000);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(server.statsRequests, 4, 'no calls while the archives view is shown');

    server.stats.samples.at(-1).uploads = 5;
    await page.click('#nav-probe');
    await statsAnswered(5);
    await page.locator(`#chart-transfers [data-series=uploads] rect[data-start="${LAST}"][data-value="5"]`).waitFor({ state: 'attached' });
    await page.clock.runFor(30000);
    await statsAnswered(6);
  });

  it('keeps the old charts and toasts when the call fails', async () => {
    await openConsole();
    const drawn = async () => page.locator('#page-probe svg').evaluateAll((svgs) => svgs.map((s) => s.innerHTML));
    const before = await drawn();
    const cases = [
      { what: 'not JSON', setup: () => { server.statsRaw = 'upstream broke'; server.statsStatus = 200; } },
      { what: 'refused', setup: () => { server.statsRaw = null; server.statsStatus = 502; server.stats = { error: 'bad gateway' }; } },
      { what: 'no samples', setup: () => { server.statsStatus = 200; server.stats = { interval_sec: 60 }; } },
      { what: 'server gone', setup: async () => { await server.stop(); } },
    ];
    const toast = page.locator('.toast.err', { hasText: '获取统计数据失败' });
    for (const c of cases) {
      await c.setup();
      await page.click('#probe-refresh');
      await toast.waitFor();
      assert.equal(await toast.evaluate((el) => getComputedStyle(el).backgroundColor), RED, c.what);
      assert.deepEqual(await drawn(), before, c.what + ': the charts stay');
      await toast.waitFor({ state: 'detached', timeout: 10000 });
    }
    server = null;
  });

  it('sends no request outside the console origin', async () => {
    const urls = [];
    page.on('request', (req) => urls.push(req.url()));
    await page.clock.install({ time: new Date(LAST) });
    await openConsole();
    await page.click('#probe-refresh');
    await statsAnswered(2);
    await page.clock.runFor(30000);
    await statsAnswered(3);
    await page.click('#nav-files');
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await page.click('#nav-archives');
    await page.locator('#arch-loading').waitFor({ state: 'hidden' });
    await page.click('#nav-probe');
    await statsAnswered(4);
    const origin = new URL(server.baseURL).origin;
    assert.ok(urls.filter((u) => u.endsWith('/admin/api/stats')).length >= 4, urls.join('\n'));
    assert.deepEqual(urls.filter((u) => new URL(u).origin !== origin), []);
  });
});
