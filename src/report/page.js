// Draws the report's charts from the JSON data block. Every text shown comes from that block
// and reaches the page only through the chart library's canvas text, never as markup.
(function() {
'use strict';
const data = JSON.parse(document.getElementById('report-data').textContent);
const SLO_COLOUR = '#6b6b6b';
const RING = '#111111';
const charts = [];

Chart.defaults.animation = false;
Chart.defaults.maintainAspectRatio = false;
Chart.defaults.font.family = 'system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif';
Chart.defaults.font.size = 12;
Chart.defaults.color = '#333';

const finite = (v) => typeof v === 'number' && isFinite(v);

// The ladder and bisection points of a run, one per concurrency (the first measured), in
// ascending concurrency: the curve of the run.
function curve(run) {
  const seen = new Map();
  for (const p of run.points) {
    if (p.phase === 'repeat' || 'offered_rps' in p || seen.has(p.concurrency)) continue;
    seen.set(p.concurrency, p);
  }
  return Array.from(seen.values()).sort((a, b) => a.concurrency - b.concurrency);
}

// The repeats of a closed-loop point; a rate run's repeats belong to the rate charts.
const closedRepeats = (run) =>
    run.points.filter((p) => p.phase === 'repeat' && !('offered_rps' in p));

function xy(points, xKey, yKey) {
  return points.filter((p) => finite(p[xKey]) && finite(p[yKey]))
      .map((p) => ({x: p[xKey], y: p[yKey], p: p}));
}

const pointOf = (c) => (c.raw && c.raw.p) || null;
const ringed = (c) => Boolean(pointOf(c) && (pointOf(c).near_saturation || pointOf(c).client_behind));

// Saturated points (and rate points whose client fell behind) get a black ring so that a reader
// knows not to trust their latencies; `plain` datasets (power) are not latencies and get none. In
// datasets of gaps between events (`burstMarks`), a point whose events arrived in bursts is
// drawn as a cross.
function marked(base) {
  if (base.plain) {
    return Object.assign(
        {borderWidth: 2, pointRadius: 3, backgroundColor: base.borderColor, spanGaps: true}, base);
  }
  const bursty = (c) => Boolean(base.burstMarks && pointOf(c) && pointOf(c).bursts);
  const style = base.pointStyle || 'circle';
  return Object.assign(
      {
        borderWidth: 2,
        pointRadius: (c) => (bursty(c) ? 7 : ringed(c) ? 6 : 3),
        pointBorderWidth: (c) => (ringed(c) ? 3 : 1),
        pointBorderColor: (c) => (ringed(c) ? RING : base.borderColor),
        pointBackgroundColor: base.borderColor,
        backgroundColor: base.borderColor,
        spanGaps: true,
      },
      base, {pointStyle: base.burstMarks ? (c) => (bursty(c) ? 'crossRot' : style) : style});
}

function series(run, yKey, suffix, dash, extra) {
  return marked(Object.assign({
    label: run.label + (suffix ? ' \u2014 ' + suffix : ''),
    data: xy(curve(run), 'concurrency', yKey),
    borderColor: run.color,
    borderDash: dash || [],
    run: data.runs.indexOf(run),
  }, extra || {}));
}

function concurrencyRange() {
  let lo = Infinity;
  let hi = -Infinity;
  for (const run of data.runs) {
    for (const p of curve(run)) {
      lo = Math.min(lo, p.concurrency);
      hi = Math.max(hi, p.concurrency);
    }
  }
  return isFinite(lo) ? [Math.max(lo, 1), Math.max(hi, 2)] : [1, 2];
}

// A grey dashed reference line through `points` (an SLO bound, a diagonal).
function referenceLine(label, points) {
  return {
    label: label,
    data: points,
    borderColor: SLO_COLOUR,
    borderDash: [8, 4],
    borderWidth: 1.5,
    pointRadius: 0,
  };
}

// A horizontal bound across [lo, hi] (default: the concurrency range).
function sloLine(value, label, range) {
  const [lo, hi] = range || concurrencyRange();
  return referenceLine(label, [{x: lo, y: value}, {x: hi, y: value}]);
}

// A base-2 logarithmic concurrency axis: ticks on the powers of two.
function concurrencyAxis() {
  return {
    type: 'logarithmic',
    title: {display: true, text: 'concurrency (requests in flight)'},
    afterBuildTicks: (axis) => {
      const ticks = [];
      for (let v = 1; v <= axis.max * 1.0001; v *= 2)
        if (v >= axis.min * 0.9999) ticks.push({value: v});
      axis.ticks = ticks;
    },
    ticks: {callback: (v) => String(v)},
  };
}

function valueAxis(title, log, atLeast) {
  const axis = {title: {display: true, text: title}};
  if (finite(atLeast)) axis.suggestedMax = atLeast;
  if (log) {
    axis.type = 'logarithmic';
    axis.ticks = {
      callback: (v) => {
        const digits = Math.log10(v);
        const lead = v / Math.pow(10, Math.floor(digits));
        return [1, 2, 5].some((m) => Math.abs(lead - m) < 1e-9) ? String(v) : '';
      }
    };
  } else {
    axis.beginAtZero = true;
  }
  return axis;
}

function describe(item) {
  const p = item.raw && item.raw.p;
  if (!p) return '';
  const at = 'offered_rps' in p ? p.offered_rps.toFixed(2) + ' req/s offered' :
                                  'concurrency ' + p.concurrency;
  return at + ' (' + p.phase + ', point ' + (p.index + 1) + ')';
}

function afterLabel(item) {
  const p = item.raw && item.raw.p;
  if (!p) return '';
  const notes = [];
  if (p.client_behind) notes.push(data.client_behind_text);
  if (p.near_saturation) notes.push(data.near_saturation_text);
  if (p.bursts && item.dataset.burstMarks) notes.push(data.bursts_text);
  return notes;
}

// Legend entries drawn as short lines in each dataset's dash, so p50 and p99 read apart; a
// dataset with a `legendPoint` (the rate charts, where one rate is one dot per series) shows its
// dot's shape and fill instead.
function lineLegend(chart) {
  const items = Chart.defaults.plugins.legend.labels.generateLabels(chart);
  items.forEach((item) => {
    const set = chart.data.datasets[item.datasetIndex];
    Object.assign(item, set.legendPoint ? {
      pointStyle: set.legendPoint,
      lineWidth: 2,
      strokeStyle: set.borderColor,
      fillStyle: set.hollow ? '#fff' : set.borderColor
    } : {
      pointStyle: 'line',
      lineDash: set.borderDash || [],
      lineWidth: 2,
      strokeStyle: set.borderColor,
      fillStyle: set.borderColor
    });
  });
  return items;
}

// A legend grouped by run: one entry per run (clicking it shows or hides all its lines), then
// one per line style, then the datasets that belong to no run (the SLO bound).
function groupedLegend(styles) {
  return {
    generateLabels: (chart) => {
      const sets = chart.data.datasets;
      const items = data.runs.map((run, r) => ({
        text: run.label,
        fillStyle: run.color,
        strokeStyle: run.color,
        lineWidth: 0,
        pointStyle: 'rect',
        hidden: sets.every((d, i) => d.run !== r || !chart.isDatasetVisible(i)),
        runIndex: r,
      }));
      for (const st of styles) {
        items.push({
          text: st.text,
          fillStyle: '#555',
          strokeStyle: '#555',
          lineWidth: 2,
          lineDash: st.dash,
          pointStyle: 'line',
          styleOnly: true,
        });
      }
      const own = lineLegend(chart);
      return items.concat(own.filter((it) => sets[it.datasetIndex].run === undefined));
    },
    onClick: (event, item, legend) => {
      const chart = legend.chart;
      if (item.styleOnly) return;
      if (item.runIndex === undefined) {
        chart.setDatasetVisibility(item.datasetIndex, !chart.isDatasetVisible(item.datasetIndex));
      } else {
        chart.data.datasets.forEach((d, i) => {
          if (d.run === item.runIndex) chart.setDatasetVisibility(i, Boolean(item.hidden));
        });
      }
      chart.update();
    },
  };
}

function draw(id, datasets, scales, extra, legend) {
  const canvas = document.getElementById('chart-' + id);
  if (!canvas) return;
  const grouped = legend || {};
  const options = {
    parsing: true,
    scales: scales,
    interaction: {mode: 'nearest', intersect: false},
    plugins: {
      legend: {
        position: 'bottom',
        onClick: grouped.onClick || Chart.defaults.plugins.legend.onClick,
        labels: {
          usePointStyle: true,
          pointStyleWidth: 28,
          generateLabels: grouped.generateLabels || lineLegend,
          filter: (item, chartData) => item.datasetIndex === undefined ||
              !chartData.datasets[item.datasetIndex].hideInLegend
        }
      },
      tooltip: {
        callbacks:
            {title: (items) => (items.length ? describe(items[0]) : ''), afterLabel: afterLabel}
      },
    },
  };
  charts.push(new Chart(
      canvas, {type: 'line', data: {datasets: datasets}, options: options, plugins: extra || []}));
}

function throughputChart() {
  const sets = data.runs.map((run) => series(run, 'output_tps', ''));
  draw('throughput', sets, {x: concurrencyAxis(), y: valueAxis('output tokens per second')});
}

function ttftChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(series(run, 'ttft_p50_ms', 'p50'));
    sets.push(series(run, 'ttft_p99_ms', 'p99', [6, 4]));
  }
  sets.push(sloLine(data.slo.ttft_p99_ms, 'SLO: p99 TTFT \u2264 ' + data.slo.ttft_p99_ms + ' ms'));
  const legend = data.runs.length > 1 ?
      groupedLegend([{text: 'p50', dash: []}, {text: 'p99', dash: [6, 4]}]) :
      null;
  draw(
      'ttft', sets,
      {x: concurrencyAxis(), y: valueAxis('time to first token (ms)', true, data.slo.ttft_p99_ms * 2)},
      [], legend);
}

function itlChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(series(run, 'itl_p50_ms', 'ITL p50', [], {burstMarks: true}));
    sets.push(series(run, 'itl_p99_ms', 'ITL p99', [6, 4], {burstMarks: true}));
    sets.push(series(run, 'tpot_p99_ms', 'TPOT p99', [2, 3]));
  }
  sets.push(sloLine(data.slo.tpot_p99_ms, 'SLO: p99 TPOT \u2264 ' + data.slo.tpot_p99_ms + ' ms'));
  const legend = data.runs.length > 1 ?
      groupedLegend([
        {text: 'ITL p50', dash: []}, {text: 'ITL p99', dash: [6, 4]},
        {text: 'TPOT p99', dash: [2, 3]}
      ]) :
      null;
  draw(
      'itl', sets,
      {x: concurrencyAxis(), y: valueAxis('ms per token', true, data.slo.tpot_p99_ms * 2)}, [],
      legend);
}

const STYLE_BY_PHASE = {
  ladder: 'circle',
  bisection: 'triangle',
  repeat: 'rectRot'
};

function goodputChart() {
  const sets = [];
  for (const run of data.runs) {
    const line = series(run, 'goodput_rps', '');
    line.pointStyle = (c) =>
        STYLE_BY_PHASE[c.raw && c.raw.p ? c.raw.p.phase : 'ladder'] || 'circle';
    const base = line.pointRadius;
    line.pointRadius = (c) => (c.raw && c.raw.p && c.raw.p.phase === 'bisection' ? 7 : base(c));
    sets.push(line);
    const repeats = closedRepeats(run);
    if (repeats.length) {
      sets.push(marked({
        label: run.label + ' \u2014 repeats',
        data: xy(repeats, 'concurrency', 'goodput_rps'),
        borderColor: run.color,
        showLine: false,
        pointStyle: 'rectRot',
        hideInLegend: true,
      }));
      sets[sets.length - 1].pointRadius = 6;
    }
  }
  draw('goodput', sets, {x: concurrencyAxis(), y: valueAxis('good requests per second')});
}

// Writes each point's concurrency beside it, so the trade-off curve can be read alone. Each
// label takes the first place beside its point that no label already drawn covers (above
// right, below right, above left, below left, then further out); a label with no free place is
// left out (its point's tooltip still names it). The labels drawn and any overlap left are
// counted on the page, for tests.
const LABEL_HEIGHT = 11;
const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

function labelPlace(element, width, placed, area) {
  const offsets = [[6, -6], [6, 16], [-width - 6, -6], [-width - 6, 16], [6, -20], [6, 30],
                   [-width - 6, -20], [-width - 6, 30]];
  for (const [dx, dy] of offsets) {
    const box =
        {x: element.x + dx, y: element.y + dy - LABEL_HEIGHT + 1, w: width, h: LABEL_HEIGHT};
    const inside = box.x >= area.left && box.x + box.w <= area.right && box.y >= area.top &&
        box.y + box.h <= area.bottom;
    if (inside && !placed.some((other) => overlaps(box, other))) return box;
  }
  return null;
}

const concurrencyLabels = {
  id: 'concurrencyLabels',
  afterDatasetsDraw(chart) {
    const ctx = chart.ctx;
    const placed = [];
    ctx.save();
    ctx.font = LABEL_HEIGHT + 'px ' + Chart.defaults.font.family;
    chart.data.datasets.forEach((set, i) => {
      if (!chart.isDatasetVisible(i)) return;
      ctx.fillStyle = set.borderColor;
      chart.getDatasetMeta(i).data.forEach((element, j) => {
        const raw = set.data[j];
        if (!raw || !raw.p) return;
        const text = 'c' + raw.p.concurrency;
        const box = labelPlace(element, ctx.measureText(text).width, placed, chart.chartArea);
        if (!box) return;
        placed.push(box);
        ctx.fillText(text, box.x, box.y + LABEL_HEIGHT - 1);
      });
    });
    ctx.restore();
    let overlapping = 0;
    placed.forEach((a, i) => placed.slice(i + 1).forEach((b) => {
      overlapping += overlaps(a, b) ? 1 : 0;
    }));
    document.documentElement.setAttribute('data-report-labels', String(placed.length));
    document.documentElement.setAttribute('data-report-label-overlaps', String(overlapping));
  },
};

// Each run's curve in order of concurrency (so it reads left to right as load grows), and its
// repeats as markers of their own, not joined to it.
function tradeoffChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(marked({
      label: run.label,
      data: xy(curve(run), 'output_tps', 'itl_p50_ms'),
      borderColor: run.color,
      burstMarks: true,
    }));
    const repeats = closedRepeats(run);
    if (!repeats.length) continue;
    sets.push(marked({
      label: run.label + ' \u2014 repeats',
      data: xy(repeats, 'output_tps', 'itl_p50_ms'),
      borderColor: run.color,
      showLine: false,
      pointStyle: 'rectRot',
      burstMarks: true,
      hideInLegend: true,
    }));
  }
  draw(
      'tradeoff', sets, {
        x: Object.assign(valueAxis('output tokens per second'), {type: 'linear'}),
        y: valueAxis('ITL p50 (ms)'),
      },
      [concurrencyLabels]);
}

function powerChart() {
  const sets = [];
  for (const run of data.runs) {
    const ordered = run.points.map((p) => Object.assign({order: p.index + 1}, p));
    sets.push(marked({
      label: run.label + ' \u2014 average',
      borderColor: run.color,
      plain: true,
      data: xy(ordered, 'order', 'avg_power_w')
    }));
    sets.push(marked({
      label: run.label + ' \u2014 peak',
      borderColor: run.color,
      plain: true,
      borderDash: [6, 4],
      data: xy(ordered, 'order', 'max_power_w')
    }));
  }
  draw('power', sets, {
    x: {
      type: 'linear',
      title: {display: true, text: 'point, in measurement order'},
      ticks: {stepSize: 1, precision: 0}
    },
    y: valueAxis('board power (W)'),
  });
}

// The rate points of a run, one per offered rate (the first measured), ascending.
function rateCurve(run) {
  const seen = new Map();
  for (const p of run.points) {
    if (p.phase === 'repeat' || !('offered_rps' in p) || seen.has(p.offered_rps)) continue;
    seen.set(p.offered_rps, p);
  }
  return Array.from(seen.values()).sort((a, b) => a.offered_rps - b.offered_rps);
}

// One figure of a run's rate points. `dot` tells the series apart where a single rate leaves
// only dots: its shape ('circle', 'rect', 'triangle') and whether it is hollow (the p99s).
function rateSeries(run, yKey, suffix, dash, width, dot) {
  const shape = (dot && dot.shape) || 'circle';
  const hollow = Boolean(dot && dot.hollow);
  return marked(Object.assign({
    label: run.label + ' \u2014 ' + suffix,
    data: xy(rateCurve(run), 'offered_rps', yKey),
    borderColor: run.color,
    borderDash: dash || [],
    borderWidth: width || 2,
    pointStyle: shape,
    legendPoint: shape,
    hollow: hollow,
  }, hollow ? {pointBackgroundColor: '#fff', pointRadius: (c) => (ringed(c) ? 6 : 4)} : {}));
}

function rateRange() {
  let lo = Infinity;
  let hi = -Infinity;
  for (const run of data.runs) {
    for (const p of rateCurve(run)) {
      lo = Math.min(lo, p.offered_rps);
      hi = Math.max(hi, p.offered_rps);
    }
  }
  return isFinite(lo) ? [lo, hi] : [0, 1];
}

function rateAxis() {
  return {type: 'linear', title: {display: true, text: 'offered request rate (req/s)'}};
}

function rateLatencyChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(rateSeries(run, 'ttft_p50_ms', 'from send, p50', [], 1, {shape: 'circle'}));
    sets.push(rateSeries(run, 'ttft_p99_ms', 'from send, p99', [6, 4], 1,
                         {shape: 'circle', hollow: true}));
    sets.push(rateSeries(run, 'ttft_sched_p50_ms', 'from schedule, p50', [], 3, {shape: 'rect'}));
    sets.push(rateSeries(run, 'ttft_sched_p99_ms', 'from schedule, p99', [6, 4], 3,
                         {shape: 'rect', hollow: true}));
  }
  sets.push(sloLine(
      data.slo.ttft_p99_ms, 'SLO: p99 TTFT \u2264 ' + data.slo.ttft_p99_ms + ' ms', rateRange()));
  draw('rate-latency', sets, {
    x: rateAxis(),
    y: valueAxis('time to first token (ms)', true, data.slo.ttft_p99_ms * 2)
  });
}

function rateAchievedChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(rateSeries(run, 'achieved_rps', 'achieved'));
    sets.push(rateSeries(run, 'scheduled_rps', 'scheduled', [2, 3], 1, {shape: 'triangle'}));
  }
  const [lo, hi] = rateRange();
  sets.push(referenceLine('achieved = offered', [{x: lo, y: lo}, {x: hi, y: hi}]));
  draw('rate-achieved', sets, {x: rateAxis(), y: valueAxis('achieved request rate (req/s)')});
}

function rateLagChart() {
  const sets = [];
  for (const run of data.runs) {
    sets.push(rateSeries(run, 'send_lag_p50_ms', 'p50'));
    sets.push(rateSeries(run, 'send_lag_p99_ms', 'p99', [6, 4], 2, {hollow: true}));
  }
  draw('rate-lag', sets, {x: rateAxis(), y: valueAxis('send lag (ms)', true)});
}

[throughputChart, ttftChart, itlChart, goodputChart, tradeoffChart, powerChart, rateLatencyChart,
 rateAchievedChart, rateLagChart]
    .forEach((f) => f());

// Printing lays the page out again at paper width: redraw the charts for it.
const resize = () => charts.forEach((c) => c.resize());
window.addEventListener('beforeprint', resize);
window.addEventListener('afterprint', resize);
document.documentElement.setAttribute('data-report-charts', String(charts.length));
// How many measured points each chart drew, e.g. "throughput:7 ttft:14 ...".
document.documentElement.setAttribute(
    'data-report-plotted',
    charts
        .map((c) => c.canvas.id.replace('chart-', '') + ':' +
                 c.data.datasets.reduce((n, d) => n + d.data.filter((v) => v && v.p).length, 0))
        .join(' '));
})();
