extends SceneTree
## Draws every frame of the SpriteFrames resources the plan lists with one default
## AnimatedSprite2D, reads the viewport back after each draw, then plays the plan's animation
## and notes the process frame at which each of its frames is first shown. Writes what it saw
## as report.json, with a PNG per drawn frame, into the folder "drawn" beside the plan.
## Run: godot --path . -s res://draw_frames.gd --fixed-fps 60 -- PLAN.json

var sprite := AnimatedSprite2D.new()
var drawn_count := 0


func _initialize() -> void:
	_run()


func _run() -> void:
	var args := OS.get_cmdline_user_args()
	if args.size() != 1:
		_fail("usage: godot --path . -s res://draw_frames.gd -- PLAN.json")
		return
	var plan = JSON.parse_string(FileAccess.get_file_as_string(args[0]))
	if not plan is Dictionary:
		_fail("cannot read the plan %s" % args[0])
		return
	var out := args[0].get_base_dir().path_join("drawn")
	var background: Array = plan["background"]
	RenderingServer.set_default_clear_color(Color8(background[0], background[1], background[2]))
	sprite.position = Vector2(plan["position"][0], plan["position"][1])
	root.add_child(sprite)
	var report := {
		"godot": Engine.get_version_info()["string"],
		"renderer": RenderingServer.get_current_rendering_driver_name(),
		"adapter": RenderingServer.get_video_adapter_name(),
		"resources": [],
	}
	for path in plan["resources"]:
		var frames := ResourceLoader.load(path) as SpriteFrames
		if frames == null:
			_fail("cannot load %s as SpriteFrames" % path)
			return
		report["resources"].append(await _draw_all(path, frames, out))
	var played: Dictionary = plan["play"]
	var frames := ResourceLoader.load(played["resource"]) as SpriteFrames
	report["played"] = await _play(frames, int(played["steps"]))
	var file := FileAccess.open(out.path_join("report.json"), FileAccess.WRITE)
	file.store_string(JSON.stringify(report, " "))
	file.close()
	quit(0)


# Every frame of every animation, drawn alone and read back.
func _draw_all(path: String, frames: SpriteFrames, out: String) -> Dictionary:
	sprite.sprite_frames = frames
	var animations := []
	for name in frames.get_animation_names():
		var drawn := []
		sprite.animation = name
		for index in frames.get_frame_count(name):
			sprite.frame = index
			await RenderingServer.frame_post_draw
			var image := root.get_texture().get_image()
			var file := "frame_%04d.png" % drawn_count
			drawn_count += 1
			image.save_png(out.path_join(file))
			drawn.append(_frame_record(frames, name, index, file))
		animations.append({
			"name": String(name),
			"speed": frames.get_animation_speed(name),
			"loop": frames.get_animation_loop(name),
			"frames": drawn,
		})
	return {"path": path, "animations": animations}


func _frame_record(frames: SpriteFrames, name: StringName, index: int, file: String) -> Dictionary:
	var texture := frames.get_frame_texture(name, index)
	var record := {
		"image": file,
		"duration": frames.get_frame_duration(name, index),
		"node_position": [sprite.position.x, sprite.position.y],
	}
	# The region names the sprite; the margin, which places it, is left for the pixels to show.
	if texture is AtlasTexture:
		record["page"] = texture.atlas.resource_path
		record["region"] = _rect(texture.region)
	return record


func _rect(rect: Rect2) -> Array:
	return [rect.position.x, rect.position.y, rect.size.x, rect.size.y]


# Plays the first animation from its first frame for the plan's number of process frames, noting
# each frame's step and delta: with --fixed-fps every step advances game time by the same delta.
func _play(frames: SpriteFrames, steps: int) -> Dictionary:
	var name := frames.get_animation_names()[0]
	sprite.sprite_frames = frames
	sprite.animation = name
	await RenderingServer.frame_post_draw
	var events := []
	var start := Engine.get_process_frames()
	var note := func(kind: String) -> void:
		events.append([kind, Engine.get_process_frames() - start, sprite.frame])
	sprite.frame_changed.connect(note.bind("frame"))
	sprite.animation_looped.connect(note.bind("looped"))
	sprite.animation_finished.connect(note.bind("finished"))
	sprite.play(name)
	var deltas := []
	for _step in steps:
		await process_frame
		deltas.append(sprite.get_process_delta_time())
	return {
		"animation": String(name), "resource": frames.resource_path, "events": events,
		"deltas": deltas,
	}


func _fail(message: String) -> void:
	push_error(message)
	quit(1)
