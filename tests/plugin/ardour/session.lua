-- Drives Ardour headless (ardour7-lua) on its dummy backend for ardour_export_vs_playback.sh.
--   make DIR NAME RATE INPUT_SECONDS: a session with a track holding a take of the backend's
--     noise, the plugin on it with knob automation, and a track that records the master bus
--   run DIR NAME RATE BLOCK OUT: at BLOCK frames per cycle, exports the session to
--     OUT/export-BLOCK.wav, then plays it back while the second track records the master bus,
--     and moves that take to OUT/playback-BLOCK.wav
-- make prints the take (file, first frame, position, gain), the knob steps (frame, knob, value)
-- and the session's length on lines of their own.

local mode, dir, name, rate = arg[1], arg[2], arg[3], tonumber(arg[4])

local leadInSeconds = 0.5
local inputScale = 0.25
-- Steps on frames that no block size divides, the treble's where an export and a playback once
-- parted.
local steps = {
  { frame = 97001, knob = "gain", port = 2, parameter = 0, value = 80 },
  { frame = 150011, knob = "bass", port = 4, parameter = 2, value = 20 },
  { frame = 188925, knob = "treble", port = 6, parameter = 4, value = 100 },
}

local function fail(message)
  io.stderr:write("session.lua: ", message, "\n")
  os.exit(1)
end

-- Tab-separated, since Ardour's print separates its arguments with spaces.
local function report(...)
  local fields = {}
  for i, value in ipairs({ ... }) do fields[i] = tostring(value) end
  io.write(table.concat(fields, "\t"), "\n")
  io.flush()
end

local function start_engine(block)
  local backend = AudioEngine:set_backend("None (Dummy)", "", "")
  if not backend then fail("no dummy backend") end
  -- The dummy backend runs its cycles ten times faster than real time; playback is still made
  -- of the cycles a real-time run makes.
  if backend:set_driver("10x Speed") ~= 0 or backend:set_device_name("Uniform White Noise") ~= 0
    or backend:set_sample_rate(rate) ~= 0 or backend:set_buffer_size(block) ~= 0
    or AudioEngine:start(false) ~= 0 then
    fail("the dummy backend does not start at " .. rate .. " Hz and " .. block .. " frames")
  end
end

local function locate_start()
  Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop,
    ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while Session:transport_sample() ~= 0 or Session:transport_rolling() do
    sleep(0.01)
    waited = waited + 1
    if waited > 1000 then fail("the transport does not go to the start") end
  end
  -- The plugin runs while the transport stands, and so settles on the knobs of frame 0.
  sleep(0.2)
end

local function roll_to(frame)
  locate_start()
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  local waited = 0
  while Session:transport_sample() < frame do
    sleep(0.01)
    waited = waited + 1
    if waited > 6000 then fail("the transport stopped rolling before frame " .. frame) end
  end
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  while Session:transport_rolling() do sleep(0.01) end
  -- The butler writes the take's last buffers after the stop.
  sleep(0.5)
end

local function record(track, frames)
  track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
  Session:maybe_enable_record(false)
  roll_to(frames)
  track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
  local take = nil
  for region in track:playlist():region_list():iter() do take = region end
  if not take then fail("no take recorded on " .. track:name()) end
  return take
end

local function make(seconds)
  start_engine(64)
  if not create_session(dir, name, rate) then fail("cannot create a session in " .. dir) end
  local length = math.floor(seconds * rate)

  local input = Session:new_audio_track(1, 1, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true, false):front()
  local take = record(input, length + rate // 5):to_audioregion()
  input:input():disconnect_all(nil)
  -- Silence ahead of the take, so that the transport's declick at a start and what the plugin
  -- heard before have died away when the take begins; no fades, so the region's samples are the
  -- take's scaled by a power of two.
  take:set_position(Temporal.timepos_t(math.floor(leadInSeconds * rate)))
  take:set_fade_in_active(false)
  take:set_fade_out_active(false)
  take:set_scale_amplitude(inputScale)
  report("input", take:source(0):to_filesource():path(), take:start():samples(),
    take:position():samples(), inputScale)

  -- Automation in audio time: in music time Ardour keeps the steps on its tick grid, so a
  -- step would fall between two frames.
  local plugin = ARDOUR.LuaAPI.new_plugin_with_time_domain(Session, "urn:kestrovaine:amp",
    ARDOUR.PluginType.LV2, Temporal.TimeDomain.AudioTime, "")
  if plugin:isnil() then fail("Ardour does not find urn:kestrovaine:amp on its LV2 path") end
  if input:add_processor_by_index(plugin, 0, nil, true) ~= 0 then fail("cannot add the plugin") end
  for _, step in ipairs(steps) do
    local list, control_list = ARDOUR.LuaAPI.plugin_automation(plugin, step.parameter)
    if list:isnil() then fail("parameter " .. step.parameter .. " is not automatable") end
    control_list:set_interpolation(Evoral.InterpolationStyle.Discrete)
    control_list:add(Temporal.timepos_t(0), 50, false, false)
    control_list:add(Temporal.timepos_t(step.frame), step.value, false, false)
    plugin:to_automatable():automation_control(
      Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, step.port), false)
      :set_automation_state(ARDOUR.AutoState.Play)
    report("step", step.frame, step.knob, step.value)
  end

  -- The second track hears the master bus's first channel and goes nowhere itself: Ardour is
  -- kept from connecting its output to the master bus, which it does from a thread of its own.
  ARDOUR.config():set_output_auto_connect(0)
  local capture = Session:new_audio_track(1, 1, nil, 1, "Capture", ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, false, false):front()
  capture:output():disconnect_all(nil)
  capture:input():disconnect_all(nil)
  capture:input():nth(0):connect(Session:master_out():output():nth(0):name())

  Session:locations():session_range_location():set(Temporal.timepos_t(0), Temporal.timepos_t(length), 0)
  Session:save_state("", false, false, false, false, false)
  report("length", length)
end

local function run(block, out)
  start_engine(block)
  if not load_session(dir, name) then fail("cannot load the session in " .. dir) end
  local range = Session:locations():session_range_location()
  local length = range:length():samples()
  -- A loop through the master bus would delay the bus a cycle in both the export and the
  -- playback.
  local capture = Session:route_by_name("Capture"):to_track()
  if capture:output():nth(0):connected() then
    fail("the track that records the master bus has its output connected")
  end

  locate_start()
  local export = Session:simple_export()
  if not export:set_preset("0d6f1c1e-2a43-4b1b-8c55-3f8e2e7b9a02") then
    fail("no 32-bit float WAV export preset in the configuration folder")
  end
  local folder = out .. "/export-" .. block
  -- What a run that died left.
  os.remove(folder .. "/export.wav")
  export:set_folder(folder)
  export:set_range(0, length)
  if not export:run_export() then fail("the export failed") end
  -- Ardour 7.3 calls the file export.wav whatever name it is given.
  if not os.rename(folder .. "/export.wav", out .. "/export-" .. block .. ".wav") then
    fail("no export.wav in " .. folder)
  end
  report("latency", Session:route_by_name("Guitar"):signal_latency())

  local take = record(capture, length + 2 * block + rate // 5)
  local recorded = take:source(0):to_filesource():path()
  if not os.rename(recorded, out .. "/playback-" .. block .. ".wav") then
    fail("cannot move " .. recorded)
  end
  report("playback", block, take:length():samples())
end

if mode == "make" then
  make(tonumber(arg[5]))
elseif mode == "run" then
  run(tonumber(arg[5]), arg[6])
else
  fail("usage: session.lua make DIR NAME RATE SECONDS | run DIR NAME RATE BLOCK OUT")
end
-- Lua's references to the session's objects go before the session does.
collectgarbage()
close_session()
