// A rotary knob: a slider for assistive technology (role, value and keys), turned by dragging up
// or right, by the arrow, Page and Home/End keys, and reset to its default by a double click.
const sweep = 270;
const svgNs = 'http://www.w3.org/2000/svg';

function arc(fraction, radius) {
  const start = (-135 * Math.PI) / 180;
  const end = start + (fraction * sweep * Math.PI) / 180;
  const point = (a) => `${(24 + radius * Math.sin(a)).toFixed(2)} ${(24 - radius * Math.cos(a)).toFixed(2)}`;
  const large = fraction * sweep > 180 ? 1 : 0;
  return `M ${point(start)} A ${radius} ${radius} 0 ${large} 1 ${point(end)}`;
}

export function createKnob({ id, label, minimum, maximum, value, defaultValue, description, onChange }) {
  const box = document.createElement('div');
  box.className = 'knob';
  const name = document.createElement('span');
  name.className = 'knob-label';
  name.id = `${id}-label`;
  name.textContent = label;
  const dial = document.createElement('div');
  Object.assign(dial, { id, tabIndex: 0, title: description });
  dial.className = 'dial';
  dial.setAttribute('role', 'slider');
  dial.setAttribute('aria-labelledby', name.id);
  dial.setAttribute('aria-valuemin', String(minimum));
  dial.setAttribute('aria-valuemax', String(maximum));
  const svg = document.createElementNS(svgNs, 'svg');
  svg.setAttribute('viewBox', '0 0 48 48');
  svg.setAttribute('aria-hidden', 'true');
  const track = document.createElementNS(svgNs, 'path');
  track.setAttribute('class', 'track');
  track.setAttribute('d', arc(1, 20));
  const fill = document.createElementNS(svgNs, 'path');
  fill.setAttribute('class', 'fill');
  const cap = document.createElementNS(svgNs, 'circle');
  cap.setAttribute('class', 'cap');
  Object.entries({ cx: 24, cy: 24, r: 15 }).forEach(([k, v]) => cap.setAttribute(k, v));
  const pointer = document.createElementNS(svgNs, 'line');
  pointer.setAttribute('class', 'pointer');
  Object.entries({ x1: 24, y1: 24, x2: 24, y2: 11 }).forEach(([k, v]) => pointer.setAttribute(k, v));
  svg.append(track, fill, cap, pointer);
  dial.append(svg);
  const readout = document.createElement('output');
  readout.className = 'knob-value';
  readout.setAttribute('aria-hidden', 'true');
  box.append(name, dial, readout);

  let current = null;
  const show = (v) => {
    current = v;
    const fraction = (v - minimum) / (maximum - minimum);
    fill.setAttribute('d', fraction > 0 ? arc(fraction, 20) : '');
    pointer.setAttribute('transform', `rotate(${-135 + fraction * sweep} 24 24)`);
    readout.textContent = String(v);
    dial.setAttribute('aria-valuenow', String(v));
  };
  const set = (v) => {
    const next = Math.min(maximum, Math.max(minimum, Math.round(v)));
    if (next !== current) onChange(next);
  };
  show(value);

  dial.addEventListener('keydown', (event) => {
    const step = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1, PageUp: 10, PageDown: -10 }[event.key];
    if (step !== undefined) set(current + step);
    else if (event.key === 'Home') set(minimum);
    else if (event.key === 'End') set(maximum);
    else return;
    event.preventDefault();
  });
  // 200 px of travel turns the knob from end to end.
  let drag = null;
  dial.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    dial.setPointerCapture(event.pointerId);
    drag = { x: event.clientX, y: event.clientY, from: current };
    dial.focus();
    event.preventDefault();
  });
  dial.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const moved = event.clientX - drag.x - (event.clientY - drag.y);
    set(drag.from + (moved * (maximum - minimum)) / 200);
  });
  const end = () => {
    drag = null;
  };
  dial.addEventListener('pointerup', end);
  dial.addEventListener('pointercancel', end);
  dial.addEventListener('dblclick', () => set(defaultValue));
  return { element: box, dial, show };
}
