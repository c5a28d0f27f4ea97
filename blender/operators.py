"""The operators: Render Sprites (export, then render in a thread; Esc cancels) and Open
Preview Page. Every failure is one report line: Blender shows it in the status bar and prints
it in background mode, and no traceback reaches the console."""

import tempfile
from pathlib import Path
from typing import Any

import bpy

from . import scene_export

# Seconds between two looks at a running render.
POLL_SECONDS = 0.1
# Runs in progress, so that a second render waits for the first.
_running: set[int] = set()


def load_runner() -> Any:
    """The runner module, which imports the tool's library (NumPy, Pillow, the renderer): only
    when a render starts, so that enabling the extension stays quick."""
    from . import runner

    return runner


class HARBANE_Q5_OT_render_sprites(bpy.types.Operator):
    bl_idname = "harbane_q5.render_sprites"
    bl_label = "Render Sprites"
    bl_description = ("Export the scene (or the selected objects) as glTF and render its "
                      "sprites into the output folder; Esc cancels")
    bl_options = {"REGISTER"}

    @classmethod
    def poll(cls, context: bpy.types.Context) -> bool:
        return context.scene is not None and not _running

    def execute(self, context: bpy.types.Context) -> set[str]:
        """Renders to the end before returning (scripts and background mode)."""
        run = self.start(context)
        if run is None:
            return {"CANCELLED"}
        run.join()
        return self.finish(context, run)

    def invoke(self, context: bpy.types.Context, event: bpy.types.Event) -> set[str]:
        if bpy.app.background or context.window is None:
            return self.execute(context)
        run = self.start(context)
        if run is None:
            return {"CANCELLED"}
        self._run = run
        manager = context.window_manager
        self._timer = manager.event_timer_add(POLL_SECONDS, window=context.window)
        manager.modal_handler_add(self)
        manager.progress_begin(0, 100)
        self.show_progress(context)
        return {"RUNNING_MODAL"}

    def modal(self, context: bpy.types.Context, event: bpy.types.Event) -> set[str]:
        run = self._run
        if event.type == "ESC" and event.value == "PRESS":
            run.cancel()
            self.show_progress(context)
            return {"RUNNING_MODAL"}
        if event.type == "TIMER":
            if run.finished:
                self.stop_modal(context)
                return self.finish(context, run)
            self.show_progress(context)
        return {"PASS_THROUGH"}  # the interface goes on working meanwhile

    def cancel(self, context: bpy.types.Context) -> None:
        """Blender ends the modal operator (a file loaded, the window closed): the run stops
        after its view, unreported."""
        self._run.cancel()
        _running.discard(id(self._run))
        self.stop_modal(context)

    def start(self, context: bpy.types.Context) -> Any:
        """Exports the scene and starts its render; None (after reporting why) when it
        cannot start."""
        props = context.scene.harbane_q5
        try:
            runner = load_runner()
        except ImportError as error:
            self.report({"ERROR"}, f"Harbane-Q5: the tool's library is missing ({error}); "
                        "reinstall the extension")
            return None
        from harbane_q5 import UserError  # loaded with the runner

        try:
            output = scene_export.output_folder(props.output_folder)
            settings = runner.sprite_settings(props, scene_export.active_action(context))
            name = scene_export.model_name(context)
            with tempfile.TemporaryDirectory(prefix="harbane-q5-") as folder:
                glb = Path(folder) / f"{name}.glb"
                scene_export.export_glb(context, glb, props.selected_only,
                                        animations=bool(settings.animations))
                job = runner.model_job(glb, name, settings)
            run = runner.RenderRun(job, output, glb)
        except (scene_export.ExportError, UserError) as error:
            self.report({"ERROR"}, f"Harbane-Q5: {error}")
            return None
        except Exception as error:  # one line in Blender rather than a traceback
            self.report({"ERROR"}, f"Harbane-Q5: internal error: {type(error).__name__}: {error}")
            return None
        _running.add(id(run))
        run.start()
        return run

    def show_progress(self, context: bpy.types.Context) -> None:
        progress = self._run.progress
        total = max(progress.planned_views, 1)
        context.window_manager.progress_update(100 * progress.done_views // total)
        state = "cancelling" if self._run.cancelling else "Esc cancels"
        context.workspace.status_text_set(
            f"Harbane-Q5: {progress.done_views}/{progress.planned_views} sprites ({state})")

    def stop_modal(self, context: bpy.types.Context) -> None:
        manager = context.window_manager
        manager.event_timer_remove(self._timer)
        manager.progress_end()
        context.workspace.status_text_set(None)

    def finish(self, context: bpy.types.Context, run: Any) -> set[str]:
        """Reports what the run did: its warnings and notes, then the line with the counts."""
        _running.discard(id(run))
        outcome = run.outcome
        if outcome.cancelled:
            self.report({"WARNING"}, "Harbane-Q5: cancelled; the model being rendered was "
                        "not written")
            return {"CANCELLED"}
        problem = outcome.error or next(iter(outcome.errors), None)
        if problem is not None:  # one job: its failure is the run's
            self.report({"ERROR"}, f"Harbane-Q5: {problem}")
            return {"CANCELLED"}
        for warning in outcome.warnings + outcome.page_warnings:
            self.report({"WARNING"}, f"Harbane-Q5: {warning}")
        for note in outcome.notes:
            self.report({"INFO"}, f"Harbane-Q5: note: {note}")
        if outcome.page is not None:
            context.scene.harbane_q5.preview_page = str(outcome.page)
        self.report({"INFO"}, summary(run))
        return {"FINISHED"}


def summary(run: Any) -> str:
    """The run's counts in one line."""
    outcome = run.outcome
    if outcome.skipped:
        done = "the sprites are up to date"
    elif outcome.rendered:
        done = f"{outcome.sprites} sprite{'s' if outcome.sprites != 1 else ''} rendered"
    else:
        done = "nothing rendered"
    warnings = len(outcome.warnings) + len(outcome.page_warnings)
    return (f"Harbane-Q5: {done}, {warnings} warning{'s' if warnings != 1 else ''}, in "
            f"{run.output} ({run.seconds:.1f} s)")


class HARBANE_Q5_OT_open_preview(bpy.types.Operator):
    bl_idname = "harbane_q5.open_preview"
    bl_label = "Open Preview Page"
    bl_description = "Open the last render's preview page in the web browser"

    @classmethod
    def poll(cls, context: bpy.types.Context) -> bool:
        page = context.scene.harbane_q5.preview_page if context.scene else ""
        return bool(page) and Path(page).is_file()

    def execute(self, context: bpy.types.Context) -> set[str]:
        bpy.ops.wm.url_open(url=Path(context.scene.harbane_q5.preview_page).as_uri())
        return {"FINISHED"}


CLASSES = (HARBANE_Q5_OT_render_sprites, HARBANE_Q5_OT_open_preview)
