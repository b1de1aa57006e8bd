// A bar chart drawn as SVG: the scale is chosen so that the axis ticks are round numbers.
const SVG = "http://www.w3.org/2000/svg";

export interface Scale {
  max: number;
  step: number;
  ticks: number[];
}

// Rounds the largest value up to 1, 2 or 5 times a power of ten, split into at most `count` steps.
export function niceScale(values: number[], count = 4): Scale {
  const largest = Math.max(0, ...values.filter((v) => Number.isFinite(v)));
  if (largest <= 0) return { max: 1, step: 1, ticks: [0, 1] };
  const rough = largest / count;
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough) ?? 10 * power;
  const max = Number((Math.ceil(Number((largest / step).toPrecision(12))) * step).toPrecision(12));
  const ticks: number[] = [];
  for (let tick = 0; tick <= max + step / 2; tick += step) ticks.push(Number(tick.toPrecision(12)));
  return { max, step, ticks };
}

function node<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>): SVGElementTagNameMap[K] {
  const element = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) element.setAttribute(key, String(value));
  return element;
}

export function barChart(values: number[], labels: string[], tickLabel: (v: number) => string): SVGSVGElement {
  const width = 720;
  const height = 240;
  const left = 64;
  const bottom = 28;
  const top = 12;
  const scale = niceScale(values);
  const plotHeight = height - bottom - top;
  const slot = (width - left - 8) / Math.max(1, values.length);
  const svg = node("svg", { viewBox: `0 0 ${width} ${height}`, class: "chart", role: "img" });
  for (const tick of scale.ticks) {
    const y = top + plotHeight - (tick / scale.max) * plotHeight;
    svg.appendChild(node("line", { x1: left, x2: width - 8, y1: y, y2: y, class: "chart-grid" }));
    const text = node("text", { x: left - 8, y: y + 4, "text-anchor": "end", class: "chart-tick" });
    text.textContent = tickLabel(tick);
    svg.appendChild(text);
  }
  values.forEach((value, index) => {
    const barHeight = (Math.max(0, value) / scale.max) * plotHeight;
    const x = left + index * slot + slot * 0.15;
    const bar = node("rect", { x, y: top + plotHeight - barHeight, width: slot * 0.7, height: barHeight, rx: 3, class: "chart-bar" });
    const title = node("title", {});
    title.textContent = `${labels[index] ?? ""}: ${tickLabel(value)}`;
    bar.appendChild(title);
    svg.appendChild(bar);
    const label = node("text", { x: x + slot * 0.35, y: height - 8, "text-anchor": "middle", class: "chart-tick" });
    label.textContent = labels[index] ?? "";
    svg.appendChild(label);
  });
  return svg;
}
