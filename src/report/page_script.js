// Report page script: appended by the page builder after the statements that fill
// the page, and run once per load. It draws the charts from the tables in the
// page and turns every click (menu, table value, date range, time bucket,
// filter removal) into a new report URL; the URL is the whole report state.
// Only `var` and function declarations at the top level, so that the functions
// become properties of the window whichever way the text is run.

var chartColours = ['#5DA5DA', '#FAA43A', '#60BD68', '#B276B2', '#DECF3F', '#F15854'];

// The page table (js/pages.js, written from the program's own table at build
// time): the filter parameters in the order their conditions and tags are
// built, the filter a table link sets on each page that has links, the pages
// that draw a pie, and the time buckets of the date buttons.
var filterParams = reportPages.filters.map(function (f) { return [f.key, f.label]; });
var clickParams = {};
var pieChartPages = {};
reportPages.pages.forEach(function (p) {
  if (p.filter) clickParams[String(p.number)] = p.filter;
  if (p.chart === 'pie') pieChartPages[String(p.number)] = true;
});

// A redraw still pending from the page shown before must not run on this one.
[window.statChartTimer, window.timeChartTimer, window.bandwidthChartTimer].forEach(function (t) { clearTimeout(t); });
var statChartTimer = null;
var timeChartTimer = null;
var bandwidthChartTimer = null;

// The still percent-encoded value of parameter `name` in the page's query part,
// or undefined when the URL has no such item (an empty value is ''). Names
// match without regard to case and the first item counts, as in the page
// builder, so the page shows the filters that the builder applied.
function getUrlValue(name) {
  var query = window.location.search.substring(1);
  if (query === '') return undefined;
  var items = query.split('&');
  var wanted = String(name).toLowerCase();
  for (var i = 0; i < items.length; i++) {
    var eq = items[i].indexOf('=');
    if (eq < 0) continue;
    if (items[i].substring(0, eq).toLowerCase() === wanted) return items[i].substring(eq + 1);
  }
  return undefined;
}

// `url` (default: the page's URL) with parameter `key` set to `value`, or with
// it removed when no value is given. The key matches without regard to case.
// The value is encoded as a URI component, so "&", "#", "%", "+" and spaces
// reach the page builder intact; `isEncoded` says it is encoded already. Setting
// keeps the item in place; further items of the same key are dropped so that
// every reader sees one value.
function updateQueryString(key, value, url, isEncoded) {
  if (url === undefined || url === null) url = window.location.href;
  var hashAt = url.indexOf('#');
  var hash = hashAt >= 0 ? url.substring(hashAt) : '';
  var beforeHash = hashAt >= 0 ? url.substring(0, hashAt) : url;
  var queryAt = beforeHash.indexOf('?');
  var base = queryAt >= 0 ? beforeHash.substring(0, queryAt) : beforeHash;
  var items = queryAt >= 0 ? beforeHash.substring(queryAt + 1).split('&') : [];
  var wanted = String(key).toLowerCase();
  var setting = value !== undefined && value !== null;
  var encoded = setting ? (isEncoded ? String(value) : encodeURIComponent(String(value))) : '';
  var found = false;
  var kept = [];
  for (var i = 0; i < items.length; i++) {
    var eq = items[i].indexOf('=');
    var name = eq >= 0 ? items[i].substring(0, eq) : items[i];
    if (eq >= 0 && name.toLowerCase() === wanted) {
      if (setting && !found) kept.push(name + '=' + encoded);
      found = true;
      continue;
    }
    kept.push(items[i]);
  }
  if (!found) {
    if (!setting) return url;
    kept.push(key + '=' + encoded);
  }
  // Empty items (a trailing "&", or "&&") carry nothing; dropping them keeps
  // the URL well formed after a removal.
  var query = kept.filter(function (item) { return item !== ''; }).join('&');
  return base + (query !== '' ? '?' + query : '') + hash;
}

function decodeValue(raw) {
  try {
    return decodeURIComponent(raw);
  } catch (e) {
    // A malformed escape shows as written.
    return raw;
  }
}

// Shows the report page of `url`: in the living page when the template offers
// that (js/report.js), otherwise by loading it.
function loadUrl(url) {
  if (typeof window.reportNavigate === 'function') window.reportNavigate(url);
  else window.location.href = url;
}

// ---------------------------------------------------------------- tables

function drawStatTable() {
  var table = document.getElementById('stat-table');
  if (!table) return;
  // The builder sends the rows as values beside the empty table
  // (reportStatData): the first screen as an array, the rest as JSON text
  // handed over by the page's last statement (reportLaterRows), which a host
  // may run once the page is drawn. The table plugin keeps them as data and
  // asks for the markup of the rows it shows only; the rest is added once the
  // first screen is drawn, so a result of tens of thousands of rows opens at once.
  var columns = table.tHead ? table.tHead.rows[0].cells.length : 0;
  var data = window.reportStatData;
  window.reportStatData = null;
  var rows = data && Array.isArray(data.rows) ? data.rows : [];
  var links = !!(data && data.links);
  var types = data && Array.isArray(data.types) ? data.types : [];
  var defs = [];
  for (var c = 0; c < columns; c++) {
    // Declared types: the plugin need not look at every value to guess them.
    defs.push({ type: types[c] === 'num' ? 'num' : 'string', render: statCellRender(c, c === 0 && links, columns) });
  }
  // The engine sends the rows ordered by Total Hits, highest first (ties in
  // the order the log first names them): the table starts in that order, not
  // sorted again, and shows that column as the sorted one.
  var sortColumn = columns > 1 ? 1 : 0;
  var api = $(table).DataTable({
    // Column reordering, the column show/hide button, a clearing element, the
    // page-length menu, the search box, the processing indicator, the table,
    // the information line and the paging control.
    dom: 'RB<"clear">lfrtip',
    // The button stands at the right edge, so its list opens leftwards.
    buttons: [{ extend: 'colvis', align: 'button-right', text: '<i class="fa-solid fa-table-columns"></i> Columns' }],
    data: rows,
    columns: columns > 0 ? defs : undefined,
    deferRender: true,
    order: [],
    autoWidth: false
  });
  if (columns > 0) markOrder(api, sortColumn, 'desc');
  if (data && data.later === true) addLaterRows(api, sortColumn);
  else table.setAttribute('data-rows', 'all');
}

// Takes the rest of the table's rows (JSON text) for the table page shown;
// the builder's last statement. Rows meant for a page no longer shown are dropped.
var laterRowsTaker = null;
function reportLaterRows(text) {
  var take = laterRowsTaker;
  laterRowsTaker = null;
  if (take) take(text);
}

// Adds the rows after the first screen, a share per task once the page is
// drawn and their text is in, so that the page answers meanwhile. The table
// says data-rows="all" when they are in. A page shown meanwhile drops them.
function addLaterRows(api, sortColumn) {
  var table = api.table().node();
  var token = {};
  table.reportRowsToken = token;
  var text = null;
  var drawn = false;
  var rest = null;
  var at = 0;
  var share = 5000;
  function current() {
    return table.reportRowsToken === token && document.body.contains(table) && $.fn.dataTable.isDataTable(table);
  }
  function start() {
    if (drawn && text !== null) setTimeout(step, 0);
  }
  laterRowsTaker = function (more) {
    if (!current() || typeof more !== 'string') return;
    text = more;
    start();
  };
  function step() {
    if (!current()) return;
    if (rest === null) {
      rest = JSON.parse(text);
      text = null;
    }
    api.rows.add(rest.slice(at, at + share));
    at += share;
    if (at < rest.length) {
      setTimeout(step, 0);
      return;
    }
    var settings = api.settings()[0];
    var order = settings.aaSorting;
    // Still in the engine's order: the draw need not sort.
    var unsorted = order.length === 1 && order[0][0] === sortColumn && order[0][1] === 'desc';
    if (unsorted) settings.aaSorting = [];
    api.draw(false);
    if (unsorted) markOrder(api, sortColumn, 'desc');
    table.setAttribute('data-rows', 'all');
  }
  // After the first screen has been painted.
  requestAnimationFrame(function () {
    drawn = true;
    start();
  });
}

// Marks column `column` as the table's order (header arrow, the next click on
// it, a later sort) without sorting the rows, which already stand that way.
function markOrder(api, column, dir) {
  var settings = api.settings()[0];
  var internal = $.fn.dataTable.ext.internal;
  settings.aaSorting = [[column, dir]];
  var flat = internal._fnSortFlatten(settings);
  var byColumn = {};
  for (var i = 0; i < flat.length; i++) byColumn[flat[i].src] = flat[i].dir;
  internal._fnCallbackFire(settings, null, 'order', [settings, flat, byColumn]);
  internal._fnSortAria(settings);
  internal._fnSortingClasses(settings);
}

var emptyText = '(empty)';

// A value as the table shows it: the log's "+" as a space.
function shownText(value) {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value.replace(/\+/g, ' ') : String(value);
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, function (ch) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[ch];
  });
}

// A value's exact bytes as a link carries them to the filter: every byte
// percent-encoded but letters, digits and "-._~". `exact` is the builder's
// encoding for a value that is not UTF-8 (its string cannot hold the bytes).
function exactValue(value, exact) {
  if (typeof exact === 'string' && /^(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*$/.test(exact)) return exact;
  if (value === null || value === undefined) return '';
  try {
    return encodeURIComponent(String(value)).replace(/[!'()*]/g, function (ch) {
      return '%' + ch.charCodeAt(0).toString(16).toUpperCase();
    });
  } catch (e) {
    return null;  // the link's text is sent instead
  }
}

// The markup of one cell, every value escaped: an empty first value gets a
// visible label (in the table and so in the chart); with `link`, the value is
// a filter link that carries its exact value.
function statCellMarkup(value, first, link, exact) {
  var text = shownText(value);
  var empty = first && text === '';
  var shown = empty ? emptyText : escapeHtml(text);
  if (!link) return empty ? '<span class="empty-value">' + shown + '</span>' : shown;
  var encoded = exactValue(value, exact);
  return '<a href="#" class="url-click' + (empty ? ' empty-value' : '') + '"' +
    (encoded === null ? '' : ' data-value="' + encoded + '"') + '>' + shown + '</a>';
}

// The table plugin's renderer of column `c`: markup for display, the shown
// text for searching, the value itself for sorting numbers.
function statCellRender(c, link, columns) {
  return function (value, type, row) {
    if (type === 'display') return statCellMarkup(value, c === 0, link, row.length > columns ? row[columns] : undefined);
    if (type === 'sort' && typeof value === 'number') return value;
    var text = shownText(value);
    if (c === 0 && text === '') return emptyText;
    // The plugin reads search text holding "&" as markup (to decode entities):
    // such text goes escaped, so it decodes to itself and never becomes elements.
    return type === 'filter' && text.indexOf('&') >= 0 ? escapeHtml(text) : text;
  };
}

// The cells of the rows now shown in table `selector`, by displayed position.
function shownRows(selector) {
  var rows = [];
  $(selector + ' tbody tr').each(function () {
    var cells = [];
    $(this).children('td').each(function () { cells.push($(this).text()); });
    rows.push(cells);
  });
  return rows;
}

function headerText(selector, column) {
  var th = $(selector + ' thead tr').first().children('th').eq(column);
  return th.length ? th.text() : '';
}

function toNumber(text) {
  var n = parseFloat(String(text).replace(/,/g, ''));
  return isNaN(n) ? 0 : n;
}

// A fresh canvas context of the given size; an earlier chart on it is dropped.
function chartCanvas(id, width, height) {
  var canvas = document.getElementById(id);
  if (!canvas || typeof Chart === 'undefined') return null;
  var old = Chart.getChart(canvas);
  if (old) old.destroy();
  canvas.width = Math.max(width, 100);
  canvas.height = Math.max(height, 100);
  canvas.style.width = canvas.width + 'px';
  canvas.style.height = canvas.height + 'px';
  return canvas;
}

function panelWidth() {
  return Math.floor($('#mc-1').width()) - 40;
}

function shortLabel(label) {
  label = String(label);
  return label.length > 48 ? label.substring(0, 47) + '\u2026' : label;
}

function drawChart() {
  var rows = shownRows('#stat-table');
  if (rows.length === 0) return;
  if (rows.length === 1) {
    $('#c-2').hide();
    return;
  }
  $('#c-2').show();
  var labels = [];
  var values = [];
  for (var i = 0; i < rows.length; i++) {
    labels.push(rows[i].length > 0 ? rows[i][0] : '');
    values.push(rows[i].length > 1 ? rows[i][1] : '');
  }
  if (pieChartPages[getUrlValue('page')]) drawPieChart(labels, values);
  else drawStatChart(labels, values);
}

// Horizontal bars, the first row at the top, with each value drawn at the end
// of its bar and the full label on hover.
function drawStatChart(labels, values) {
  var canvas = chartCanvas('stat-chart', panelWidth(), Math.floor($('#mc-1').height() / 1.5));
  if (!canvas) return;
  var data = values.map(toNumber);
  var largest = Math.max.apply(null, data.concat([0]));
  var title = headerText('#stat-table', 1);
  new Chart(canvas, {
    type: 'bar',
    plugins: [ChartDataLabels],
    data: {
      labels: labels,
      datasets: [{
        label: title,
        data: data,
        backgroundColor: 'rgba(151,187,205,0.5)',
        borderColor: 'rgba(151,187,205,1)',
        borderWidth: 1
      }]
    },
    options: {
      indexAxis: 'y',
      animation: false,
      responsive: false,
      layout: { padding: { right: 48 } },
      scales: {
        x: { min: 0, max: largest > 0 ? largest : undefined, beginAtZero: true },
        y: { ticks: { autoSkip: false, callback: function (v) { return shortLabel(this.getLabelForValue(v)); } } }
      },
      plugins: {
        legend: { display: false },
        tooltip: { enabled: true },
        datalabels: { anchor: 'end', align: 'end', clamp: true, clip: false, color: '#34495e', font: { size: 11 } }
      }
    }
  });
}

function drawPieChart(labels, values) {
  var canvas = chartCanvas('stat-chart', panelWidth(), 400);
  if (!canvas) return;
  var data = [];
  var colours = [];
  var loopIndex;
  for (loopIndex = 0; loopIndex < labels.length; loopIndex++) {
    var n = parseInt(values[loopIndex], 10);
    data.push(isNaN(n) ? 0 : n);
    colours.push(chartColours[loopIndex % chartColours.length]);
  }
  new Chart(canvas, {
    type: 'pie',
    plugins: [ChartDataLabels],
    data: {
      labels: labels,
      datasets: [{ label: headerText('#stat-table', 1), data: data, backgroundColor: colours, borderColor: '#fff', borderWidth: 1 }]
    },
    options: {
      animation: false,
      responsive: false,
      plugins: {
        legend: { display: true, position: 'right', labels: { boxWidth: 14, useBorderRadius: true, borderRadius: 2 } },
        tooltip: { enabled: true },
        datalabels: { display: false }
      }
    }
  });
}

// A line chart over the time table: `columns` lists [column index, title, colour].
function drawTimeLines(canvasId, columns, maxColumn) {
  var canvas = document.getElementById(canvasId);
  if (!canvas) return;
  var rows = shownRows('#time-table');
  canvas = chartCanvas(canvasId, panelWidth(), 360);
  if (!canvas) return;
  var labels = rows.map(function (r) { return r.length > 0 ? r[0] : ''; });
  var largest = 0;
  var datasets = columns.map(function (c) {
    var data = rows.map(function (r) { return toNumber(r.length > c[0] ? r[c[0]] : ''); });
    if (c[0] === maxColumn) largest = Math.max.apply(null, data.concat([0]));
    return {
      label: c[1],
      data: data,
      fill: false,
      borderColor: c[2],
      backgroundColor: c[2],
      pointBackgroundColor: c[2],
      pointBorderColor: '#fff',
      pointRadius: 3,
      borderWidth: 2,
      tension: 0
    };
  });
  new Chart(canvas, {
    type: 'line',
    plugins: [ChartDataLabels],
    data: { labels: labels, datasets: datasets },
    options: {
      animation: false,
      responsive: false,
      layout: { padding: { top: 22, left: 8, right: 16 } },
      interaction: { mode: 'index', intersect: false },
      scales: { y: { min: 0, max: largest > 0 ? largest : undefined, beginAtZero: true } },
      plugins: {
        legend: { display: true, position: 'bottom', labels: { boxWidth: 14, padding: 16 } },
        tooltip: { enabled: true },
        datalabels: { display: 'auto', align: 'top', clip: false, color: '#4a5a6a', font: { size: 10 } }
      }
    }
  });
}

function drawTimeChart() {
  drawTimeLines('time-chart', [
    [1, 'Total Hits', 'rgba(151,187,205,1)'],
    [2, 'Complete Transfers', '#7FBB11'],
    [3, 'Partial Transfers', '#FFD014'],
    [4, 'Cache Transfers', 'gray'],
    [5, 'Not Found', '#FF9834']
  ], 1);
}

function drawBandwidthChart() {
  drawTimeLines('bandwidth-chart', [[6, 'MBytes Sent', 'rgba(151,187,205,1)']], 6);
}

// ------------------------------------------------------------ navigation

function reportRange() {
  var d1 = getUrlValue('d1') || '';
  var d2 = getUrlValue('d2') || '';
  var d3 = getUrlValue('d3') || '';
  var d4 = getUrlValue('d4') || '';
  var day = 'YYYY-MM-DD';
  $('#reportrange span').text(d1 + ' - ' + d2);
  var options = {
    locale: { format: day },
    showDropdowns: true,
    alwaysShowCalendars: true,
    buttonClasses: 'btn btn-sm',
    applyButtonClasses: 'btn-primary',
    cancelButtonClasses: 'btn-default',
    opens: 'left',
    ranges: {
      'Today': [moment(), moment()],
      'Yesterday': [moment().subtract(1, 'days'), moment().subtract(1, 'days')],
      'Last 7 Days': [moment().subtract(7, 'days'), moment().subtract(1, 'days')],
      'Last 30 Days': [moment().subtract(30, 'days'), moment().subtract(1, 'days')],
      'This Month': [moment().startOf('month'), moment().endOf('month')],
      'Last Month': [moment().subtract(1, 'month').startOf('month'), moment().subtract(1, 'month').endOf('month')]
    }
  };
  if (moment(d3, day, true).isValid() && moment(d4, day, true).isValid()) {
    options.ranges['All Time'] = [moment(d3, day), moment(d4, day)];
  }
  if (moment(d1, day, true).isValid()) options.startDate = moment(d1, day);
  if (moment(d2, day, true).isValid()) options.endDate = moment(d2, day);
  if (moment(d3, day, true).isValid()) options.minDate = moment(d3, day);
  if (moment(d4, day, true).isValid()) options.maxDate = moment(d4, day).add(1, 'days');
  $('#reportrange').daterangepicker(options, function (start, end) {
    loadUrl(updateQueryString('d2', end.format(day), updateQueryString('d1', start.format(day))));
  });
}

// One tag per filter in the URL, each with a button that drops it. The value
// is shown as text: it came from a URL and may hold anything.
function processFilters() {
  for (var i = 0; i < filterParams.length; i++) {
    var name = filterParams[i][0];
    var raw = getUrlValue(name);
    if (raw === undefined) continue;
    if ($('#c-0').length === 0) {
      $('#main-content').prepend('<div id="c-0" class="col-lg-12">Filters: </div>');
    }
    var without = updateQueryString(name, undefined);
    var tag = $('<div class="col-lg-2"><div class="alert alert-info alert-dismissable">' +
      '<button type="button" class="close" aria-hidden="true">&times;</button></div></div>');
    tag.find('button.close').attr('data-href', without).on('click', function () {
      loadUrl($(this).attr('data-href'));
    });
    // Shown as the table shows values: the log's "+" as a space.
    var shown = decodeValue(raw).replace(/\+/g, ' ');
    tag.children('.alert').append(document.createTextNode(filterParams[i][1] + ' "' + shown + '"'));
    tag.insertAfter('#c-0');
  }
}

function addDateButtons() {
  var time = getUrlValue('time');
  var buttons = reportPages.timeBuckets.map(function (b) { return [b.caption, b.value]; });
  $('#date-buttons').append('<div id="buttons-group" class="btn-group btn-group-xs" style="float: right;"></div>');
  var group = $('#buttons-group');
  if (group.length === 0) return;
  buttons.forEach(function (b) {
    var button = $('<button type="button"></button>')
      .addClass('btn btn-' + (time === b[1] ? 'primary' : 'default'))
      .attr('data-href', updateQueryString('time', b[1]))
      .text(b[0])
      .on('click', function () { loadUrl($(this).attr('data-href')); });
    group.append(button);
  });
  // With a single time bucket the chart panel is hidden; its heading stays in
  // view, without the chart, so that another bucket can still be chosen.
  if ($('#c-4').css('display') === 'none' && $('#time-table tbody tr').length === 1) {
    $('#mc-4').hide();
    $('#c-4').show();
  }
}

function onPageLinkClick(event) {
  event.preventDefault();
  // The element the handler is bound to, so an icon inside the link cannot
  // take the click.
  var id = this.id || '';
  var dash = id.indexOf('-');
  if (dash <= 0) return;
  loadUrl(updateQueryString(id.substring(0, dash), id.substring(dash + 1)));
}

function onUrlClick(event) {
  event.preventDefault();
  var param = clickParams[getUrlValue('page')];
  if (!param) return;
  // The builder puts the value's exact bytes, percent-encoded, beside its text:
  // a NUL, a control byte or bytes that are not UTF-8 cannot survive as text.
  var exact = this.getAttribute('data-value');
  if (exact !== null && /^(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*$/.test(exact)) {
    loadUrl(updateQueryString(param, exact, undefined, true));
  } else {
    loadUrl(updateQueryString(param, $(this).text()));
  }
}

// ---------------------------------------------------------------- start-up

// The page stays alive across clicks and this script runs once per page shown,
// so every handler is bound under one namespace and bound afresh each time.
$(window).off('.report').on('resize.report', function () {
  clearTimeout(statChartTimer);
  clearTimeout(timeChartTimer);
  clearTimeout(bandwidthChartTimer);
  statChartTimer = setTimeout(drawChart, 100);
  timeChartTimer = setTimeout(drawTimeChart, 100);
  bandwidthChartTimer = setTimeout(drawBandwidthChart, 100);
});
// Reordering or hiding columns moves what the chart reads without a redraw of
// the table, so those events redraw the chart too.
// Bound under the page's namespace, so that the template can drop them before
// it releases the table (its release shows hidden columns again).
$('#stat-table').on('draw.dt.report column-reorder.dt.report column-visibility.dt.report', drawChart);
$(document).off('.report').on('click.report', '.page-link', onPageLinkClick).on('click.report', 'a.url-click', onUrlClick);
reportRange();
processFilters();
if (getUrlValue('page') !== '1') {
  drawStatTable();
} else {
  $('#c-2').hide();
}
drawTimeChart();
drawBandwidthChart();
addDateButtons();
// Tells whoever waits for the report (the tests, the desktop window) that the page is complete.
document.body.setAttribute('data-report', 'ready');
if (typeof window.reportDrawn === 'function') window.reportDrawn();
