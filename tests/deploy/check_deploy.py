#!/usr/bin/env python3
"""Checks the container image's two descriptions and the Kubernetes manifests against each other
and against what the harness relies on. Pure text: no podman, no cluster.

    check_deploy.py SOURCE_DIR CASE

CASE is one of the test classes below. Exit status 77 (skipped) when PyYAML is missing.
"""
import datetime
import json
import pathlib
import re
import shlex
import sys
import unittest

try:
    import yaml
except ImportError:
    print("skipped: PyYAML (Debian package python3-yaml) is not installed")
    sys.exit(77)

SOURCE = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(".")
MANIFESTS = SOURCE / "deploy" / "kubernetes"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"^project\(tavrin_bench VERSION ([0-9.]+)", text, re.M).group(1)


def script_settings():
    """The top-level `name=value` and `name=(a b c)` settings of scripts/image."""
    settings = {}
    for line in (SOURCE / "scripts" / "image").read_text().splitlines():
        m = re.match(r"^([a-z_]+)=\((.*)\)$", line)
        if m:
            settings[m.group(1)] = shlex.split(m.group(2))
            continue
        m = re.match(r"^([a-z_]+)=([^$( ]\S*)$", line)
        if m:
            settings.setdefault(m.group(1), m.group(2))
    return settings


def containerfile_stages():
    """The Containerfile's stages, each a list of (instruction, arguments) with lines joined."""
    text = (SOURCE / "Containerfile").read_text()
    text = re.sub(r"\\\n", " ", text)
    stages = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word.upper() == "FROM":
            stages.append([])
        stages[-1].append((word.upper(), " ".join(rest.split())))
    return stages


def apt_packages(run):
    """The packages an `apt-get install ... --no-install-recommends a b c` command installs."""
    m = re.search(r"apt-get install -y --no-install-recommends ([^&]*)", run)
    return m.group(1).split() if m else []


def setup_packages():
    text = (SOURCE / "scripts" / "setup").read_text()
    body = re.search(r"^packages=\((.*?)^\)", text, re.M | re.S).group(1)
    return [w for line in body.splitlines() for w in line.split("#")[0].split()]


def manifests():
    docs = {}
    for path in sorted(MANIFESTS.glob("*.yaml")):
        for doc in yaml.safe_load_all(path.read_text()):
            if doc:
                docs[(doc["kind"], doc["metadata"]["name"])] = doc
    return docs


class ImageMatchesContainerfile(unittest.TestCase):
    """scripts/image and the Containerfile describe one image."""

    def setUp(self):
        self.script = script_settings()
        self.build, self.final = containerfile_stages()[0], containerfile_stages()[-1]

    def instruction(self, stage, word):
        found = [rest for w, rest in stage if w == word]
        self.assertEqual(len(found), 1, f"{word} in the Containerfile's final stage")
        return found[0]

    def test_entry_point_user_and_folders(self):
        s = self.script
        self.assertEqual(json.loads(self.instruction(self.final, "ENTRYPOINT")), [s["entrypoint"]])
        self.assertEqual(self.instruction(self.final, "USER"), f"{s['uid']}:{s['uid']}")
        self.assertEqual(self.instruction(self.final, "WORKDIR"), s["home"])
        self.assertEqual(self.instruction(self.final, "ENV"), f"PATH={s['path']}")
        self.assertTrue(s["entrypoint"].startswith(s["prefix"] + "/bin/"))
        run = " ".join(rest for w, rest in self.final if w == "RUN")
        self.assertIn(f"groupadd --gid {s['uid']} {s['user']}", run)
        self.assertIn(f"useradd --uid {s['uid']} --gid {s['uid']} --home-dir {s['home']}", run)
        self.assertIn(f"install -d -o {s['uid']} -g {s['uid']} {s['results']}", run)

    def test_same_installed_layout(self):
        prefix = self.script["prefix"]
        build_run = " ".join(rest for w, rest in self.build if w == "RUN")
        self.assertIn(f"DESTDIR=/stage cmake --install /build --prefix {prefix}", build_run)
        self.assertIn(f"COPY --from=build /stage{prefix}/ {prefix}/",
                      [f"COPY {rest}" for w, rest in self.final if w == "COPY"])
        for target in ("tavrin-bench", "tavrin-sim-engine", "fake_nvml"):
            self.assertIn(target, build_run.split("--target", 1)[1].split("&&")[0])

    def test_same_runtime_packages_and_release(self):
        final_run = " ".join(rest for w, rest in self.final if w == "RUN")
        self.assertEqual(sorted(apt_packages(final_run)), sorted(self.script["runtime_packages"]))
        bases = [rest for stage in containerfile_stages() for w, rest in stage if w == "FROM"]
        releases = {re.search(r"debian:(\w+)-slim", b).group(1) for b in bases}
        self.assertEqual(len(releases), 1, bases)

    def test_build_stage_has_every_build_dependency(self):
        # What scripts/setup installs only to run tests, fuzz or the report screenshots.
        for_tests_only = {"libgtest-dev", "clang", "libclang-rt-dev", "curl", "procps", "openssl",
                          "chromium", "python3", "python3-yaml"}
        build_run = " ".join(rest for w, rest in self.build if w == "RUN")
        wanted = set(setup_packages()) - for_tests_only
        self.assertEqual(wanted - set(apt_packages(build_run)), set(),
                         "packages scripts/setup builds with that the Containerfile lacks")


class ManifestsFitTheHarness(unittest.TestCase):
    """The Kubernetes manifests give the harness what it reads, where the image expects it."""

    def setUp(self):
        self.docs = manifests()
        self.script = script_settings()
        self.jobs = [d for (kind, _), d in self.docs.items() if kind == "Job"]
        self.assertEqual(len(self.jobs), 2)

    def pod_specs(self):
        for (kind, name), doc in self.docs.items():
            if kind == "Job":
                yield name, doc["spec"]["template"]["spec"]
            elif kind == "Pod":
                yield name, doc["spec"]

    def bench_container(self, job):
        (container,) = job["spec"]["template"]["spec"]["containers"]
        return container

    def job_file(self, job):
        """The job file the container reads, from the ConfigMap mounted where --job names it."""
        container, spec = self.bench_container(job), job["spec"]["template"]["spec"]
        args = container["args"]
        self.assertEqual(args[:2], ["--job", self.script["job_file"]])
        folder, _, key = self.script["job_file"].rpartition("/")
        (mount,) = [m for m in container["volumeMounts"] if m["mountPath"] == folder]
        (volume,) = [v for v in spec["volumes"] if v["name"] == mount["name"]]
        config_map = self.docs[("ConfigMap", volume["configMap"]["name"])]
        return json.loads(config_map["data"][key])

    def test_image_user_and_results_volume(self):
        image = f"tavrin-bench:{project_version()}"
        (claim,) = [name for kind, name in self.docs if kind == "PersistentVolumeClaim"]
        for name, spec in self.pod_specs():
            self.assertEqual(spec["securityContext"]["runAsUser"], int(self.script["uid"]), name)
            self.assertTrue(spec["securityContext"]["runAsNonRoot"], name)
            volumes = {v["name"]: v for v in spec["volumes"]}
            for c in spec.get("initContainers", []) + spec["containers"]:
                self.assertEqual(c["image"], image, name)
                mounts = {m["mountPath"]: m["name"] for m in c["volumeMounts"]}
                results = volumes[mounts[self.script["results"]]]
                self.assertEqual(results["persistentVolumeClaim"]["claimName"], claim, name)

    def test_pods_meet_the_restricted_pod_security_profile(self):
        # Kubernetes' Pod Security Standards, profile "restricted", as an admission controller
        # enforcing it checks a pod: every container, init containers included.
        for name, spec in self.pod_specs():
            pod = spec.get("securityContext", {})
            for c in spec.get("initContainers", []) + spec["containers"]:
                where = f"{name}/{c['name']}"
                sc = c.get("securityContext", {})
                self.assertIs(sc.get("allowPrivilegeEscalation"), False, where)
                self.assertEqual(sc.get("capabilities", {}).get("drop"), ["ALL"], where)
                self.assertEqual(sc.get("capabilities", {}).get("add", []), [], where)
                self.assertTrue(sc.get("runAsNonRoot", pod.get("runAsNonRoot")), where)
                self.assertNotEqual(sc.get("runAsUser", pod.get("runAsUser")), 0, where)
                seccomp = sc.get("seccompProfile", pod.get("seccompProfile", {}))
                self.assertIn(seccomp.get("type"), ("RuntimeDefault", "Localhost"), where)
                self.assertFalse(sc.get("privileged", False), where)
                # Requests for the scheduler, and a memory limit for the node.
                self.assertTrue({"cpu", "memory"} <= c.get("resources", {}).get("requests", {}).keys(),
                                where)
                self.assertIn("memory", c["resources"].get("limits", {}), where)
            for volume in spec.get("volumes", []):
                self.assertNotIn("hostPath", volume, name)

    def test_placeholder_epoch_is_refused_not_waited_for(self):
        # A startAt left as shipped must end the pods at once (long past), never make them wait.
        (job,) = [j for j in self.jobs if j["spec"].get("completionMode") == "Indexed"]
        start = self.job_file(job)["shard"]["startAt"]
        when = datetime.datetime.fromisoformat(start.replace("Z", "+00:00"))
        self.assertLess(when, datetime.datetime.now(datetime.timezone.utc), start)

    def test_copy_out_pod_needs_no_merge(self):
        # The guide copies a single client's folder out through it: it must become Ready with
        # only the results volume, whatever folders it holds.
        spec = self.docs[("Pod", "tavrin-bench-copy-out")]["spec"]
        self.assertNotIn("initContainers", spec)
        (c,) = spec["containers"]
        self.assertEqual(c["command"][0], "sleep")
        (mount,) = c["volumeMounts"]
        self.assertEqual(mount["mountPath"], self.script["results"])
        guide = (MANIFESTS / "README.md").read_text()
        for folder in ("single", "merged"):
            self.assertIn(f"kubectl cp tavrin-bench-copy-out:{self.script['results']}/{folder}", guide)

    def test_replicas_metrics_urls_are_asked_for(self):
        # Behind a Service that balances replicas, the default metrics URL mixes their counters.
        texts = [(MANIFESTS / f).read_text() for f in ("job.yaml", "indexed-job.yaml", "README.md")]
        for text in texts:
            self.assertIn("metricsUrls", text)
            self.assertIn("replica", text)

    def test_every_referenced_variable_is_set(self):
        # Kubernetes leaves "$(NAME)" as it is when the container has no variable NAME.
        for name, spec in self.pod_specs():
            for c in spec.get("initContainers", []) + spec["containers"]:
                defined = {e["name"] for e in c.get("env", [])}
                for arg in c.get("args", []) + c.get("command", []):
                    for ref in re.findall(r"\$\((\w+)\)", arg):
                        self.assertIn(ref, defined, f"{name}: {arg}")

    def test_clients_get_the_key_resources_and_a_job(self):
        for job in self.jobs:
            c = self.bench_container(job)
            (key,) = [e for e in c["env"] if e["name"] == "OPENAI_API_KEY"]
            self.assertEqual(key["valueFrom"]["secretKeyRef"]["key"], "OPENAI_API_KEY")
            self.assertTrue({"cpu", "memory"} <= c["resources"]["requests"].keys())
            self.assertNotIn("cpu", c["resources"].get("limits", {}), "a CPU limit throttles the sender")
            self.assertEqual(c["args"][2], "--output-dir")
            self.assertTrue(c["args"][3].startswith(self.script["results"] + "/"))
            self.assertEqual(job["spec"]["template"]["spec"]["restartPolicy"], "Never")
            self.assertTrue(self.job_file(job)["baseUrl"].startswith("http"))

    def test_indexed_job_shards_one_rate_load(self):
        (job,) = [j for j in self.jobs if j["spec"].get("completionMode") == "Indexed"]
        shard = self.job_file(job)["shard"]
        self.assertEqual(self.job_file(job)["objective"], "rate")
        count = shard["count"]
        self.assertEqual(job["spec"]["completions"], count)
        self.assertEqual(job["spec"]["parallelism"], count)
        self.assertEqual(shard["indexEnv"], "JOB_COMPLETION_INDEX")
        self.assertNotIn("index", shard)
        self.assertRegex(shard["startAt"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
        c = self.bench_container(job)
        (index,) = [e for e in c["env"] if e["name"] == "JOB_COMPLETION_INDEX"]
        self.assertEqual(index["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.annotations['batch.kubernetes.io/job-completion-index']")
        results = self.script["results"]
        self.assertEqual(c["args"][3], f"{results}/$(JOB_COMPLETION_INDEX)")

        (merge,) = self.docs[("Pod", "tavrin-bench-merge")]["spec"]["initContainers"]
        self.assertEqual(merge["args"],
                         ["merge", f"{results}/merged"] + [f"{results}/{i}" for i in range(count)])


if __name__ == "__main__":
    case = sys.argv[2] if len(sys.argv) > 2 else None
    suite = (unittest.defaultTestLoader.loadTestsFromName(case, sys.modules[__name__]) if case
             else unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
