"""The winget manifest set of a package: the keys the 1.6 schemas require, and
the same identifier, version, SHA-256 and product code as the package itself.

    QVT_WINGET_DIR=BUILD/winget QVT_MSI=BUILD/qvtctl-V-win64.msi python3 -m pytest winget_manifest_test.py
"""
import hashlib
import os
import pathlib
import re
import subprocess

import pytest
import yaml

WINGET_DIR = pathlib.Path(os.environ["QVT_WINGET_DIR"])
MSI = pathlib.Path(os.environ["QVT_MSI"])

# What the 1.6.0 schemas require of each manifest type.
REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName",
                      "License", "ShortDescription", "ManifestType", "ManifestVersion"],
}
INSTALLER_REQUIRED = ["Architecture", "InstallerUrl", "InstallerSha256"]
IDENTIFIER = re.compile(r'^[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}$')


def msi_property(name):
    table = subprocess.run(["msiinfo", "export", str(MSI), "Property"], check=True,
                           capture_output=True, text=True).stdout
    for line in table.splitlines():
        key, _, value = line.rstrip("\r").partition("\t")
        if key == name:
            return value
    raise KeyError(name)


@pytest.fixture(scope="module")
def manifests():
    found = {}
    for path in sorted(WINGET_DIR.glob("*.yaml")):
        document = yaml.safe_load(path.read_text(encoding="utf-8"))
        assert document["ManifestType"] not in found, f"two {document['ManifestType']} manifests"
        found[document["ManifestType"]] = (path.name, document)
    assert sorted(found) == sorted(REQUIRED)
    return found


def test_required_keys_and_file_names(manifests):
    identifier = manifests["version"][1]["PackageIdentifier"]
    locale = manifests["version"][1]["DefaultLocale"]
    names = {
        "version": f"{identifier}.yaml",
        "installer": f"{identifier}.installer.yaml",
        "defaultLocale": f"{identifier}.locale.{locale}.yaml",
    }
    for kind, (name, document) in manifests.items():
        missing = [key for key in REQUIRED[kind] if document.get(key) in (None, "", [])]
        assert not missing, f"{name} lacks {missing}"
        assert name == names[kind]
        # Editors and winget's validator find the schema from the first line.
        first = (WINGET_DIR / name).read_text(encoding="utf-8").splitlines()[0]
        assert first == ("# yaml-language-server: $schema=https://aka.ms/winget-manifest."
                         f"{kind}.{document['ManifestVersion']}.schema.json"), name
    for installer in manifests["installer"][1]["Installers"]:
        missing = [key for key in INSTALLER_REQUIRED if not installer.get(key)]
        assert not missing, f"an installer lacks {missing}"
        assert installer.get("InstallerType", manifests["installer"][1].get("InstallerType")) == "msi"


def test_one_package_one_version_schema_1_6_or_newer(manifests):
    documents = [document for _, document in manifests.values()]
    assert {d["PackageIdentifier"] for d in documents} == {documents[0]["PackageIdentifier"]}
    assert IDENTIFIER.match(documents[0]["PackageIdentifier"])
    assert {str(d["PackageVersion"]) for d in documents} == {msi_property("ProductVersion")}
    versions = {d["ManifestVersion"] for d in documents}
    assert len(versions) == 1
    assert tuple(int(part) for part in versions.pop().split(".")) >= (1, 6, 0)
    assert manifests["version"][1]["DefaultLocale"] == manifests["defaultLocale"][1]["PackageLocale"]
    for key, low, high in [("Publisher", 2, 256), ("PackageName", 2, 256), ("License", 3, 512),
                           ("ShortDescription", 3, 256)]:
        assert low <= len(manifests["defaultLocale"][1][key]) <= high, key


def test_installer_is_this_package(manifests):
    document = manifests["installer"][1]
    sha256 = hashlib.sha256(MSI.read_bytes()).hexdigest().upper()
    assert [i["Architecture"] for i in document["Installers"]] == ["x64"]
    for installer in document["Installers"]:
        assert installer["InstallerSha256"] == sha256
        assert installer["InstallerUrl"].startswith("https://")
        assert installer["InstallerUrl"].endswith("/" + MSI.name)
    assert document["ProductCode"] == msi_property("ProductCode")
    assert document["Scope"] == "machine"
    entries = document["AppsAndFeaturesEntries"]
    assert [e["UpgradeCode"] for e in entries] == [msi_property("UpgradeCode")]
    assert [e["ProductCode"] for e in entries] == [msi_property("ProductCode")]
    assert [str(e["DisplayVersion"]) for e in entries] == [msi_property("ProductVersion")]
