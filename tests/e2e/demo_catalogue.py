"""The demo catalogue: the accounts and libraries of the fake store that the
end-to-end tests (fixture.py) and `make demo` (scripts/demo.sh) both use, so
the two cannot drift.

Data only. fixture.py turns it into real files: each library's RAR volumes
(a top folder named after the library with "<name>.nicnt" inside), its
cover picture, its update archive, the fake store's records with the files'
sizes and digests, the fault rule of the library that fails once, and the
installed older copy of the library that has an update.

Library roles (key "role"):
  "plain"      an ordinary library
  "update"     installed at the version of "installed" (the fixture puts
               that copy into the download folder and the app's database),
               while the store offers "prod_version"; update.php answers
               the files of "update"
  "manual"     meant for the preference "downloadManualOnly": the store's
               direct-download page (/dlg/cart/downloadvm.php) lists its files
  "fails_once" the first attempt at its first file breaks off part-way
               (rule "fault"); the pipeline's next attempt resumes it and
               the library installs
"""

# Entries of an archive, below the library's top folder: (name, size) makes
# generated content, (name, "text") a small text file. The "<name>.nicnt"
# file is always added.

ACCOUNTS = [
    {
        "username": "demo@velmora.test",
        "password": "velmora-demo",
        "user_id": 5001,
        "firstname": "Dana",
        "two_factor": False,
        "authy_id": "",
        "phone": "",
        "points": 120,
        "libraries": [201, 202, 203, 204, 205, 206],
    },
    {
        "username": "otp@velmora.test",
        "password": "velmora-otp",
        "user_id": 5002,
        "firstname": "Oskar",
        "two_factor": True,
        "authy_id": "77001",
        "phone": "+44 ***** **321",
        # The store always sends this one-time code (the demo prints it);
        # tests may also read it from /__control/otp?ai=77001.
        "otp": "246810",
        "points": 1,
        "libraries": [201, 203, 206],
    },
]

LIBRARIES = [
    {
        "prod_num": 201,
        "prod_name": "Aurora Strings",
        "role": "plain",
        "date": 1717200000,  # 2024-06-01
        "serial_no": "AUR-4821-7730",
        "download_code": "DEMO-AUR-201",
        "prod_version": "1.0.0",
        "display_version": "1.0",
        "discontinued": 0,
        "change_log": "First release.",
        "cover": (205, 120, 60),
        "archive": {
            "base": "aurora_strings",
            "volume_size": 0,
            "entries": [
                ("Instruments/Aurora Strings.nki", "instrument: Aurora Strings\n"),
                ("Samples/Sustain.ncw", 1_400_000),
                ("Samples/Pizzicato.ncw", 900_000),
            ],
        },
    },
    {
        "prod_num": 202,
        "prod_name": "Brass Ember",
        "role": "plain",
        "date": 1725148800,  # 2024-09-01
        "serial_no": "BRE10-43552-1K7C3-9D0E4-77B15",  # 29 characters
        "download_code": "DEMO-BRE-202",
        "prod_version": "2.3.1",
        "display_version": "2.3.1",
        "discontinued": 0,
        "change_log": "",
        "cover": (180, 130, 40),
        # Three volumes.
        "archive": {
            "base": "brass_ember",
            "volume_size": 1_300_000,
            "entries": [
                ("Instruments/Brass Ember.nki", "instrument: Brass Ember\n"),
                ("Samples/Trumpets.ncw", 1_700_000),
                ("Samples/Horns.ncw", 1_600_000),
            ],
        },
    },
    {
        "prod_num": 203,
        "prod_name": "Cedar Piano",
        "role": "update",
        "date": 1704067200,  # 2024-01-01
        "serial_no": "CDP-7781-0042",
        "download_code": "DEMO-CDP-203",
        "prod_version": "1.1.0",
        "display_version": "1.1",
        "discontinued": 0,
        "change_log": "1.1: a brighter pedal-down layer.",
        "cover": (60, 110, 70),
        # What is installed before the user signs in (older than the store's).
        "installed": {"version": "1.0.0", "display_version": "1.0",
                      "entries": [("Instruments/Cedar Piano.nki", "instrument: Cedar Piano 1.0\n"),
                                  ("Samples/Pedal Down.ncw", 700_000)]},
        # The full download (the latest version), in two volumes.
        "archive": {
            "base": "cedar_piano",
            "volume_size": 1_500_000,
            "entries": [
                ("Instruments/Cedar Piano.nki", "instrument: Cedar Piano 1.1\n"),
                ("Samples/Pedal Down.ncw", 1_200_000),
                ("Samples/Pedal Up.ncw", 1_100_000),
            ],
        },
        # The update: unpacked over the installed folder.
        "update": {
            "base": "cedar_piano_update_1_1",
            "volume_size": 0,
            "entries": [
                ("Instruments/Cedar Piano.nki", "instrument: Cedar Piano 1.1\n"),
                ("Samples/Pedal Up.ncw", 1_100_000),
            ],
        },
    },
    {
        "prod_num": 204,
        "prod_name": "Dusk Choir",
        "role": "manual",
        "date": 1709251200,  # 2024-03-01
        "serial_no": "",
        "download_code": "DEMO-DSC-204",
        "prod_version": "1.0.2",
        "display_version": "1.0.2",
        "discontinued": 0,
        "change_log": "",
        "cover": (90, 70, 150),
        "archive": {
            "base": "dusk_choir",
            "volume_size": 0,
            "entries": [
                ("Instruments/Dusk Choir.nki", "instrument: Dusk Choir\n"),
                ("Samples/Aah.ncw", 1_000_000),
                ("Samples/Ooh.ncw", 1_000_000),
            ],
        },
    },
    {
        "prod_num": 205,
        "prod_name": "Ember Percussion",
        "role": "fails_once",
        "date": 1730419200,  # 2024-11-01
        "serial_no": "EMP-3310-9904",
        "download_code": "DEMO-EMP-205",
        "prod_version": "1.4.0",
        "display_version": "1.4",
        "discontinued": 0,
        "change_log": "",
        "cover": (170, 60, 50),
        "archive": {
            "base": "ember_percussion",
            "volume_size": 1_400_000,
            "entries": [
                ("Instruments/Ember Percussion.nki", "instrument: Ember Percussion\n"),
                ("Samples/Drums.ncw", 1_500_000),
                ("Samples/Metals.ncw", 800_000),
            ],
        },
        # The first request for the first volume breaks off after this many
        # bytes of the body; the next attempt resumes from there.
        "fault": {"mode": "close_after", "after": 600_000, "times": 1},
    },
    {
        "prod_num": 206,
        "prod_name": "Fjord Bells",
        "role": "plain",
        "date": 1696118400,  # 2023-10-01
        "serial_no": "FJB66620-1187-4C2A-9D0E-77B15F3A0C21",  # 36 characters
        "download_code": "DEMO-FJB-206",
        "prod_version": "3.0.0",
        "display_version": "3.0",
        "discontinued": 0,
        "change_log": "",
        "cover": (50, 100, 160),
        # Older archive format, two volumes.
        "archive": {
            "base": "fjord_bells",
            "format": "rar4",
            "volume_size": 1_200_000,
            "entries": [
                ("Instruments/Fjord Bells.nki", "instrument: Fjord Bells\n"),
                ("Samples/Bells.ncw", 1_300_000),
                ("Samples/Chimes.ncw", 700_000),
            ],
        },
    },
]


def account(username):
    return next(a for a in ACCOUNTS if a["username"] == username)


def library(prod_num):
    return next(lib for lib in LIBRARIES if lib["prod_num"] == prod_num)


def by_role(role):
    return next(lib for lib in LIBRARIES if lib["role"] == role)


def plain_account():
    return next(a for a in ACCOUNTS if not a["two_factor"])


def otp_account():
    return next(a for a in ACCOUNTS if a["two_factor"])
