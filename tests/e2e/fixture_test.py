"""End-to-end check of the shared fixture: the app in its window signs in to
the fake store through the test CA, installs libraries of the demo catalogue
from their real RAR volumes (one that breaks off once, the update of the
pre-installed one) and sees the signed self-update release.

usage: fixture_test.py <path of velmora-manager-test> <build folder>"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402
from webdriver import PATIENCE  # noqa: E402
from window_case import WindowCase  # noqa: E402


class FixtureTest(WindowCase):
    def lib(self, role):
        return next(lib for lib in self.store.catalogue["libraries"] if lib["role"] == role)

    def sign_in(self):
        account = demo_catalogue.plain_account()
        reply = self.call("api_login", {"username": account["username"], "password": account["password"]})
        info = reply["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        libs = self.call("api_get_libs", {"auth": auth})["libs"]
        self.call("db_upsert_libraries", {"userId": auth["userId"], "libs": libs})
        return auth

    def install(self, auth, lib, files, status):
        self.call("db_upsert_files", {"userId": auth["userId"], "files": files, "libStatus": status})
        self.call("download_library", {"prodNum": lib["prod_num"]})
        deadline = time.time() + 90
        while time.time() < deadline:
            rows = self.call("db_get_libraries", {"userId": auth["userId"]})
            row = next(r for r in rows if r["prod_num"] == lib["prod_num"])
            if row["download_state"] in ("INSTALLED", "FAILED"):
                break
            time.sleep(0.2)
        self.assertEqual(row["download_state"], "INSTALLED", row)
        return row

    def version_file(self, row):
        # The row reads INSTALLED as the worker records the install, a moment
        # before it writes version.lib.
        path = os.path.join(row["install_location"], "version.lib")
        deadline = time.time() + PATIENCE
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.1)
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_1_sign_in_through_the_test_ca(self):
        plain, otp = demo_catalogue.plain_account(), demo_catalogue.otp_account()
        reply = self.call("api_login", {"username": plain["username"], "password": plain["password"]})
        self.assertTrue(reply["result"]["loggedin"])
        self.assertFalse(reply["result"]["perform2fa"])
        self.assertEqual(reply["result"]["userinfo"]["firstname"], plain["firstname"])
        wrong = self.call("api_login", {"username": plain["username"], "password": "not it"})
        self.assertFalse(wrong["result"]["loggedin"])

        reply = self.call("api_login", {"username": otp["username"], "password": otp["password"]})
        self.assertTrue(reply["result"]["perform2fa"])
        info = reply["result"]["userinfo"]
        auth = {"secret": info["secret"], "userId": info["user_id"]}
        self.assertEqual(self.store.otp(otp), otp["otp"])
        verified = self.call("api_verify_otp", {"auth": auth, "otp": otp["otp"], "authyId": otp["authy_id"]})
        self.assertTrue(verified["result"]["verified"])
        libs = self.call("api_get_libs", {"auth": auth})["libs"]
        self.assertEqual(sorted(lib["prod_num"] for lib in libs), sorted(otp["libraries"]))

    def test_2_a_multi_volume_library_installs(self):
        auth = self.sign_in()
        lib = next(lib for lib in self.store.catalogue["libraries"]
                   if lib["role"] == "plain" and len(lib["files"]) > 2)
        files = self.call("api_get_download_files", {"auth": auth, "downloadCode": lib["download_code"]})
        row = self.install(auth, lib, files["file_locations"], "DOWNLOADING")
        self.assertEqual(row["install_location"], os.path.join(self.app.download_dir, lib["prod_name"]))
        self.assertTrue(os.path.isfile(os.path.join(row["install_location"], lib["nicnt_name"])))
        self.assertEqual(self.version_file(row), {"prod_num": lib["prod_num"], "name": lib["prod_name"],
                                                  "version": lib["prod_version"],
                                                  "display_version": lib["display_version"]})

    def test_3_the_library_that_fails_once_resumes_and_installs(self):
        auth = self.sign_in()
        lib = self.lib("fails_once")
        first = lib["files"][0]
        files = self.call("api_get_download_files", {"auth": auth, "downloadCode": lib["download_code"]})
        self.install(auth, lib, files["file_locations"], "DOWNLOADING")
        tries = self.store.requests_to("/files/" + first["path"])
        self.assertEqual([r["status"] for r in tries], [200, 206])
        self.assertIn(["Range", "bytes=%d-" % lib["fault"]["after"]], tries[1]["headers"])

    def test_4_the_installed_library_has_an_update(self):
        auth = self.sign_in()
        lib = self.lib("update")
        row = next(r for r in self.call("db_get_libraries", {"userId": auth["userId"]})
                   if r["prod_num"] == lib["prod_num"])
        self.assertEqual((row["version_installed"], row["version_latest"]),
                         (lib["installed"]["version"], lib["prod_version"]))
        updates = self.call("api_get_update_files", {"auth": auth, "prodNum": lib["prod_num"]})["updates"]
        self.assertTrue(updates)
        row = self.install(auth, lib, updates, "UPDATING")
        self.assertEqual(row["version_installed"], lib["prod_version"])
        self.assertEqual(row["install_location"], os.path.join(self.app.download_dir, lib["prod_name"]))
        self.assertEqual(self.version_file(row)["version"], lib["prod_version"])
        self.assertTrue(os.path.isdir(os.path.join(self.app.download_dir, "updates")))

    def test_5_the_update_feed_offers_the_signed_release(self):
        status = self.call("check_for_update")
        self.assertEqual(status["state"]["state"], "available", status)
        self.assertEqual(status["state"]["version"], self.store.release_version)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
