// Draws each run's timeline from the page's data block: the client's figures per second above,
// the engine's own metrics below, on one time axis (seconds since the run started). Every text
// shown comes from that block and reaches the page only through canvas text or option labels
// set with textContent, never as markup.
(function() {
'use strict';
const data = JSON.parse(document.getElementById('report-data').textContent);
const finite = (v) => typeof v === 'number' && isFinite(v);
const BOUNDARY = 'rgba(60, 60, 60, 0.55)';
const STEADY = 'rgba(46, 125, 50, 0.08)';
const COLOURS = {
  ttft50: '#1f77b4', ttft99: '#1f77b4', gap99: '#ff7f0e', tps: '#2ca02c', done: '#9467bd',
  inflight: '#17becf', failures: '#d62728', running: '#1f77b4', waiting: '#ff7f0e',
  kv: '#8c564b', preempt: '#d62728', queued: '#e377c2', lag: '#e377c2'
};
// Columns of a second's row (see the report's timeline_json).
// Every chart keeps axes of these widths on both sides, so that their time axes line up.
const AXIS_WIDTH = 72;
const fixedWidth = (scale) => { scale.width = AXIS_WIDTH; };
const T = 0, IN_FLIGHT = 1, DONE = 2, FAILED = 3, TPS = 4, TTFT50 = 5, TTFT99 = 6, GAP99 = 7,
      QUEUED = 8, LAG50 = 9, LAG99 = 10;

// One series across the points, broken between them: x the middle of each second.
function perSecond(points, column) {
  const out = [];
  for (const p of points) {
    for (const row of p.seconds) {
      const y = row[column];
      out.push({x: row[T] + 0.5, y: finite(y) ? y : null});
    }
    out.push({x: p.to_s, y: null});
  }
  return out;
}

// Whether a column has a value in some second (the client's queue and send lag: rate points only).
const anyValue = (points, column) => points.some((p) => p.seconds.some((row) => finite(row[column])));

// A send lag on the logarithmic axis: a lag of 0 has no place on it and is left out.
function positive(series) {
  return series.map((v) => ({x: v.x, y: v.y !== null && v.y > 0 ? v.y : null}));
}

function line(label, colour, points, extra) {
  return Object.assign({
    label: label, data: points, borderColor: colour, backgroundColor: colour, borderWidth: 1.5,
    pointRadius: 0, spanGaps: false, tension: 0
  }, extra || {});
}

// Point boundaries (dotted), steady windows (shaded) and, on the top chart, point names.
function boundaries(points, named) {
  return {
    id: 'pointBoundaries',
    beforeDatasetsDraw(chart) {
      const x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
      ctx.save();
      ctx.beginPath();
      ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
      ctx.clip();
      for (const p of points) {
        if (p.steady) {
          ctx.fillStyle = STEADY;
          const a = x.getPixelForValue(p.steady[0]), b = x.getPixelForValue(p.steady[1]);
          ctx.fillRect(a, area.top, b - a, area.bottom - area.top);
        }
        ctx.strokeStyle = BOUNDARY;
        ctx.setLineDash([3, 3]);
        for (const edge of [p.from_s, p.to_s]) {
          const px = x.getPixelForValue(edge);
          ctx.beginPath();
          ctx.moveTo(px, area.top);
          ctx.lineTo(px, area.bottom);
          ctx.stroke();
        }
        if (named) {
          ctx.setLineDash([]);
          ctx.fillStyle = '#333';
          ctx.font = '11px system-ui, sans-serif';
          ctx.fillText(p.name, x.getPixelForValue(p.from_s) + 3, area.top + 11);
        }
      }
      ctx.restore();
    }
  };
}

function timeAxis(range, shown) {
  return {
    type: 'linear', min: range[0], max: range[1],
    title: {display: shown, text: 'seconds since the run started'},
    ticks: {display: true}
  };
}

function axis(title, options) {
  return Object.assign(
      {title: {display: true, text: title}, beginAtZero: true, afterFit: fixedWidth}, options || {});
}

// The right-hand axis of a chart that has none: blank, of the same width.
const blankRight = {position: 'right', display: true, grid: {drawOnChartArea: false},
                    ticks: {display: false}, afterFit: fixedWidth};

function chart(canvas, datasets, scales, points, named) {
  const drawn = datasets.reduce((n, d) => n + d.data.filter((v) => v.y !== null).length, 0);
  canvas.setAttribute('data-drawn', String(drawn));
  return new Chart(canvas, {
    type: 'line',
    data: {datasets: datasets},
    options: {
      animation: false, maintainAspectRatio: false, parsing: true, normalized: true,
      scales: scales,
      interaction: {mode: 'nearest', axis: 'x', intersect: false},
      plugins: {legend: {position: 'top', align: 'end', labels: {boxWidth: 18, boxHeight: 2}}}
    },
    plugins: [boundaries(points, named)]
  });
}

function latencyChart(canvas, points, range) {
  const sets = [
    line('TTFT p50 ms', COLOURS.ttft50, perSecond(points, TTFT50)),
    line('TTFT p99 ms', COLOURS.ttft99, perSecond(points, TTFT99), {borderDash: [6, 3]}),
    line('gap p99 ms', COLOURS.gap99, perSecond(points, GAP99), {borderDash: [2, 2]}),
  ];
  // How late the client sent what the schedule asked for: the wait before the TTFT above.
  if (anyValue(points, LAG99)) {
    sets.push(line('send lag p50 ms', COLOURS.lag, positive(perSecond(points, LAG50))));
    sets.push(line('send lag p99 ms', COLOURS.lag, positive(perSecond(points, LAG99)),
                   {borderDash: [6, 3]}));
  }
  return chart(canvas, sets, {
    x: timeAxis(range, false), y: axis('ms (log)', {type: 'logarithmic', beginAtZero: false}),
    r: blankRight
  }, points, true);
}

// The requests the schedule made due that the client had not sent yet, on a requests axis.
function queuedLine(points, axisId) {
  return line('queued in the client', COLOURS.queued, perSecond(points, QUEUED),
              {yAxisID: axisId, borderWidth: 2, borderDash: [3, 2]});
}

function throughputChart(canvas, points, range) {
  const sets = [
    line('output tok/s', COLOURS.tps, perSecond(points, TPS), {yAxisID: 'y'}),
    line('completions /s', COLOURS.done, perSecond(points, DONE), {yAxisID: 'n', stepped: 'middle'}),
    line('in flight', COLOURS.inflight, perSecond(points, IN_FLIGHT), {yAxisID: 'n'}),
    line('failures /s', COLOURS.failures, perSecond(points, FAILED),
         {yAxisID: 'n', stepped: 'middle', borderWidth: 2}),
  ];
  if (anyValue(points, QUEUED)) sets.push(queuedLine(points, 'n'));
  return chart(canvas, sets, {
    x: timeAxis(range, false), y: axis('tokens per second'),
    n: axis('requests', {position: 'right', grid: {drawOnChartArea: false}})
  }, points, false);
}

function engineChart(canvas, engine, points, range) {
  const xy = (key, scale) => engine.t_s.map(
      (t, i) => ({x: t, y: finite(engine[key][i]) ? engine[key][i] * (scale || 1) : null}));
  return chart(canvas, [
    // Waiting is drawn over running, dashed, so that equal counts stay both visible.
    line('running', COLOURS.running, xy('running'), {yAxisID: 'y', stepped: 'before', order: 2,
                                                     borderWidth: 3}),
    line('waiting', COLOURS.waiting, xy('waiting'),
         {yAxisID: 'y', stepped: 'before', order: 1, borderWidth: 2, borderDash: [6, 4]}),
    line('preemptions /s', COLOURS.preempt, xy('preemptions_per_s'), {yAxisID: 'y'}),
    line('KV usage %', COLOURS.kv, xy('kv_usage', 100), {yAxisID: 'kv', borderDash: [4, 2]}),
  ].concat(
      // The client's queue beside the engine's: where the requests waited.
      anyValue(points, QUEUED) ? [queuedLine(points, 'y')] : []), {
    x: timeAxis(range, true), y: axis(anyValue(points, QUEUED) ? 'requests' : 'requests (engine)'),
    kv: axis('KV cache used %', {position: 'right', max: 100, grid: {drawOnChartArea: false}})
  }, points, false);
}

function drawRun(section) {
  const run = data.runs[Number(section.getAttribute('data-run'))];
  if (!run || !run.timeline) return;
  const points = run.timeline.points, engine = run.timeline.engine;
  const whole = [Math.min(...points.map((p) => p.from_s)), Math.max(...points.map((p) => p.to_s))];
  const id = section.id;
  const charts = [latencyChart(document.getElementById(id + '-latency'), points, whole),
                  throughputChart(document.getElementById(id + '-throughput'), points, whole)];
  const engineCanvas = document.getElementById(id + '-engine');
  if (engineCanvas && engine) charts.push(engineChart(engineCanvas, engine, points, whole));
  const pick = document.getElementById(id + '-pick');
  points.forEach((p, i) => {
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = '#' + (p.index + 1) + ' ' + p.name;
    pick.appendChild(option);
  });
  pick.addEventListener('change', () => {
    const p = points[Number(pick.value)];
    const range = pick.value === '' || !p ? whole : [p.from_s, p.to_s];
    for (const c of charts) {
      c.options.scales.x.min = range[0];
      c.options.scales.x.max = range[1];
      c.update();
    }
  });
}

document.querySelectorAll('section.timeline').forEach(drawRun);
})();
