// WAV files read and written by the page's own code: PCM of 8 to 32 bits and 32- or 64-bit float,
// classic or extensible, to floats as libsndfile gives them to the command (16-bit samples over
// 32768, 24-bit over 2^23, 32-bit over 2^31, 8-bit offset by 128 over 128); and 32-bit float
// files in the form the command writes. Used by the page and, under node, by its tests.

export class WavError extends Error {}

// A WAV whose samples are in an encoding this reader leaves to the browser (A-law, ADPCM...).
export class WavEncodingError extends WavError {}

const formatPcm = 1;
const formatFloat = 3;
const formatExtensible = 0xfffe;
// Streamed files give the data's size as 0 or as the largest a header can hold.
const openEndedSizes = new Set([0, 0xffffffff]);

function tag(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2),
    view.getUint8(at + 3));
}

// Whether the bytes start as a WAV file (RIFF or RF64 with WAVE) at all.
export function isWav(bytes) {
  if (bytes.byteLength < 12) return false;
  const view = new DataView(bytes);
  return ['RIFF', 'RF64'].includes(tag(view, 0)) && tag(view, 8) === 'WAVE';
}

// { rate, channels, frames, samples: Float32Array per channel, endsEarly: text or null }.
// Throws WavError for a WAV this reader does not take (null when it is not a WAV at all).
export function readWav(bytes) {
  if (!isWav(bytes)) return null;
  const view = new DataView(bytes);
  let format = null;
  let data = null;
  let ds64Data = null;
  for (let at = 12; at + 8 <= bytes.byteLength;) {
    const id = tag(view, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'ds64' && size >= 16) {
      ds64Data = view.getUint32(body + 8, true) + view.getUint32(body + 12, true) * 2 ** 32;
    } else if (id === 'fmt ') {
      if (size < 16 || body + size > bytes.byteLength) throw new WavError('its format chunk is cut short');
      let code = view.getUint16(body, true);
      if (code === formatExtensible) {
        if (size < 40) throw new WavError('its extensible format chunk is cut short');
        code = view.getUint16(body + 24, true);
      }
      format = {
        code,
        channels: view.getUint16(body + 2, true),
        rate: view.getUint32(body + 4, true),
        blockAlign: view.getUint16(body + 12, true),
        bits: view.getUint16(body + 14, true),
      };
    } else if (id === 'data') {
      const claimed = size === 0xffffffff && ds64Data !== null ? ds64Data : size;
      data = { at: body, claimed, openEnded: openEndedSizes.has(size) && ds64Data === null };
      break;
    }
    at = body + size + (size & 1);
  }
  if (format === null) throw new WavError('it has no format chunk');
  if (data === null) throw new WavError('it has no data chunk');
  const { code, channels, rate, bits } = format;
  const width = bits / 8;
  const known = (code === formatPcm && [8, 16, 24, 32].includes(bits)) ||
    (code === formatFloat && (bits === 32 || bits === 64));
  if (!known) throw new WavEncodingError(`its encoding (format ${code}, ${bits} bits) is not one the page reads`);
  if (channels < 1) throw new WavError('it has no channels');
  if (!(rate >= 1000 && rate <= 768000)) {
    throw new WavError(`a sample rate of ${rate} Hz is outside 1000-768000 Hz`);
  }
  const frameBytes = channels * width;
  const present = bytes.byteLength - data.at;
  const claimed = data.openEnded ? present : data.claimed;
  const usable = Math.min(claimed, present);
  const frames = Math.floor(usable / frameBytes);
  const endsEarly = present < claimed
    ? `its header gives ${claimed} bytes of data, the file holds ${present}` : null;
  const samples = Array.from({ length: channels }, () => new Float32Array(frames));
  const read = reader(view, code, bits);
  for (let n = 0, at = data.at; n < frames; ++n) {
    for (let c = 0; c < channels; ++c, at += width) samples[c][n] = read(at);
  }
  return { rate, channels, frames, samples, endsEarly };
}

function reader(view, code, bits) {
  if (code === formatFloat) {
    return bits === 32 ? (at) => view.getFloat32(at, true) : (at) => view.getFloat64(at, true);
  }
  switch (bits) {
    case 8: return (at) => (view.getUint8(at) - 128) / 128;
    case 16: return (at) => view.getInt16(at, true) / 32768;
    case 24: return (at) => (view.getUint8(at) | (view.getUint8(at + 1) << 8) |
      (view.getInt8(at + 2) << 16)) / 8388608;
    default: return (at) => Math.fround(view.getInt32(at, true)) / 2147483648;
  }
}

// 32-bit float samples (channels interleaved) as the command writes them: the classic fmt chunk
// with its size field for the extension (0), and the fact chunk non-PCM files carry.
export function writeWav(channelData, rate) {
  const channels = channelData.length;
  const frames = channelData[0].length;
  const dataBytes = frames * channels * 4;
  const header = 12 + 8 + 18 + 12 + 8;
  const view = new DataView(new ArrayBuffer(header + dataBytes));
  const text = (at, s) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, header - 8 + dataBytes, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 18, true);
  view.setUint16(20, formatFloat, true);
  view.setUint16(22, channels, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * channels * 4, true);
  view.setUint16(32, channels * 4, true);
  view.setUint16(34, 32, true);
  view.setUint16(36, 0, true);
  text(38, 'fact');
  view.setUint32(42, 4, true);
  view.setUint32(46, frames, true);
  text(50, 'data');
  view.setUint32(54, dataBytes, true);
  const interleaved = new Float32Array(frames * channels);
  for (let c = 0; c < channels; ++c) {
    const samples = channelData[c];
    for (let n = 0; n < frames; ++n) interleaved[n * channels + c] = samples[n];
  }
  // The data starts at byte 58, off the floats' alignment: copied as bytes (little-endian).
  new Uint8Array(view.buffer, header).set(new Uint8Array(interleaved.buffer));
  return view.buffer;
}
