"""Archive conversion on Dask: ``convert_many`` is ``kvxtool batch`` with one Dask task per
file, on a cluster when given a scheduler's address.

    from escgp.dask import convert_many
    results = convert_many(["/archive"], "/converted", to="png", recursive=True,
                           scheduler="tcp://scheduler:8786")
    failed = [r for r in results if r.status == "failed"]

Every worker reads the sources and writes the results by the same paths the client plans
them with, so on a cluster the archive and the output folder are one shared folder (NFS or
the like) mounted at the same place everywhere, and escgp is installed on every worker.

The rules are kvxtool batch's: a folder gives the pictures directly inside it (with
recursive=True, those in every sub-folder too) and its sub-folder structure is kept under
out_dir; without out_dir each result lands beside its source; existing files are kept
unless force=True (the task reports "skipped"); pictures of more than max_pixels pixels are
refused before their memory is taken; each output appears complete or not at all.
"""

import dataclasses
import os

import escgp

__all__ = ["Result", "convert_many", "plan"]


@dataclasses.dataclass(frozen=True)
class Result:
    """What became of one source: status "converted", "skipped" (the destination exists
    and force was not given) or "failed", with the reason in words."""

    source: str
    destination: str
    status: str
    reason: str = ""


@dataclasses.dataclass(frozen=True)
class _Job:
    source: str
    destination: str
    failure: str = ""


@dataclasses.dataclass(frozen=True)
class _Settings:
    code: int
    to: str
    force: bool
    quality: int
    optimal: bool
    dither: bool
    max_pixels: int


def _with_extension(name, extension):
    # The extension is what follows the last dot of a name that does not start with it.
    dot = name.rfind(".")
    stem = name[:dot] if dot > 0 and name not in (".", "..") else name
    return stem + extension


def _is_picture(path):
    dot = path.rfind(".")
    if dot < 0 or dot < path.rfind("/"):
        return False
    return escgp._escgp.format_for_extension(path[dot:], escgp._escgp.EXTENSION_READ) != 0


def _path_key(path):
    # Sorted element by element, as paths are: "a/b" before "a-b".
    return tuple(p for p in path.split("/") if p not in ("", "."))


def plan(inputs, out_dir=None, to="png", recursive=False):
    """Every file convert_many would convert, in order, as (source, destination, failure)
    triples; failure is empty unless the file cannot even be started."""
    extension = "." + to.lstrip(".")
    jobs = []

    def add(file, relative):
        relative_folder = os.path.dirname(relative)
        if out_dir is None or out_dir == "":
            base = os.path.dirname(file)
        else:
            base = os.path.join(out_dir, relative_folder) if relative_folder else str(out_dir)
        name = _with_extension(os.path.basename(relative), extension)
        jobs.append(_Job(file, os.path.join(base, name) if base else name))

    for given in inputs:
        given = os.fsdecode(os.fspath(given))
        if not os.path.exists(given):
            jobs.append(_Job(given, "", "no such file or folder"))
            continue
        if not os.path.isdir(given):
            add(given, os.path.basename(given))
            continue
        found = []
        try:
            if recursive:
                # Unreadable sub-folders are passed over; only the folder given must list.
                def fail(error):
                    if error.filename == given:
                        raise error
                for folder, _, files in os.walk(given, onerror=fail):
                    found += [os.path.join(folder, f) for f in files]
            else:
                found = [os.path.join(given, f) for f in os.listdir(given)]
        except OSError as error:
            jobs.append(_Job(given, "", "cannot list the folder: " + (error.strerror or str(error))))
            continue
        found = sorted((f for f in found if os.path.isfile(f) and _is_picture(f)), key=_path_key)
        for file in found:
            add(file, os.path.relpath(file, given))

    # Two sources that would write the same file: the first keeps it.
    claimed = {}
    planned = []
    for job in jobs:
        if not job.failure:
            key = os.path.normpath(job.destination)
            if key in claimed:
                job = dataclasses.replace(
                    job, failure=f"converts to {job.destination}, as {claimed[key]} does")
            else:
                claimed[key] = job.source
        planned.append(job)
    return planned


def _convert(job, settings):
    """One task: converts one file on whichever worker runs it."""
    if job.failure:
        return Result(job.source, job.destination, "failed", job.failure)
    # Tasks run side by side on a worker's threads: one thread per write each.
    escgp.set_threads(1)
    folder = os.path.dirname(job.destination)
    try:
        if folder:
            os.makedirs(folder, exist_ok=True)  # another task may make it at the same time
    except OSError as error:
        return Result(job.source, job.destination, "failed",
                      f"{folder}: cannot be made a folder: {_reason(error)}")
    if not settings.force and os.path.lexists(job.destination):
        return Result(job.source, job.destination, "skipped",
                      f"{job.destination} exists (force replaces it)")
    try:
        picture = escgp.open(job.source, max_pixels=settings.max_pixels)
    except (escgp.Error, OSError, MemoryError) as error:
        return Result(job.source, job.destination, "failed", _reason(error))
    try:
        escgp.save(picture, job.destination, format=settings.to, optimal=settings.optimal,
                   quality=settings.quality or None, dither=settings.dither)
    except escgp.WriteError as error:
        return Result(job.source, job.destination, "failed", f"{job.destination}: {error.reason}")
    except (escgp.Error, OSError, MemoryError) as error:
        return Result(job.source, job.destination, "failed", _reason(error))
    return Result(job.source, job.destination, "converted")


def _reason(error):
    if isinstance(error, escgp.Error):
        return error.reason
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def _client_for(client, scheduler):
    if client is not None:
        return client, False
    import distributed

    if scheduler is not None:
        return distributed.Client(scheduler), True
    try:
        return distributed.get_client(), False
    except ValueError:
        return None, False


def convert_many(inputs, out_dir=None, to="png", recursive=False, force=False, quality=None,
                 optimal=False, dither=True, max_pixels=escgp.DEFAULT_MAX_PIXELS,
                 scheduler=None, client=None, on_result=None):
    """Converts files and folders of pictures to the format named by ``to`` ("png", "bmp",
    "jpg", "gif", "rgb", "kvx", "kvz", ...), one Dask task per file, and returns a Result for
    every file in the planned order.

    client is a distributed.Client to use; scheduler an address ("tcp://host:8786") to
    connect to for this call. With neither, the current client is used, or Dask's local
    threads when there is none. on_result(result) is called on the client as each file
    finishes. Nothing is raised for a file: each failure is a Result.
    """
    to = to.lstrip(".").lower()
    code = escgp.format_code(to)
    if out_dir is not None and out_dir != "":
        out_dir = os.fsdecode(os.fspath(out_dir))
        os.makedirs(out_dir, exist_ok=True)
    settings = _Settings(code, to, bool(force), int(quality or 0), bool(optimal), bool(dither),
                         int(max_pixels))
    jobs = plan(inputs, out_dir, to, recursive)
    if not jobs:
        return []

    dask_client, owned = _client_for(client, scheduler)
    try:
        if dask_client is None:
            import dask

            tasks = [dask.delayed(_convert, pure=False)(job, settings) for job in jobs]
            results = list(dask.compute(*tasks, scheduler="threads"))
            if on_result:
                for result in results:
                    on_result(result)
            return results
        import distributed

        futures = [dask_client.submit(_convert, job, settings, pure=False) for job in jobs]
        index = {future.key: n for n, future in enumerate(futures)}
        results = [None] * len(futures)
        for future in distributed.as_completed(futures):
            try:
                result = future.result()
            except Exception as error:  # the worker died or the task could not run there
                job = jobs[index[future.key]]
                result = Result(job.source, job.destination, "failed",
                                f"the task failed on the cluster: {error!r}")
            results[index[future.key]] = result
            if on_result:
                on_result(result)
        return results
    finally:
        if owned:
            dask_client.close()
