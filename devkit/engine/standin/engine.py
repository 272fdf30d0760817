"""The engine as one object: its data folders, and the parts that keep its state, made once and
handed to each other. One condition variable guards all of that state; the request handlers and
the generation worker take it."""

import os
import threading

from standin.assistant import Assistant
from standin.generation import Generation
from standin.library import Library
from standin.models import stand_in_models
from standin.runs import Runs
from standin.storage import StoragePolicy
from standin.styles import Styles
from standin.uploads import Uploads
from standin.video import write_sample_video

PRIVACY_KEYS = ("hideCoveredFolders", "blurAllPreviews", "windowsHidden", "hideSensitiveText")


class Engine:
    def __init__(self, data_root, selection, build_id, policy_path):
        self.cond = threading.Condition()
        self.data_root = data_root
        self.media_root = os.path.join(data_root, "media")
        self.style_root = os.path.join(data_root, "style-media")
        self.selection = selection
        self.build_id = build_id
        os.makedirs(self.media_root, exist_ok=True)
        os.makedirs(self.style_root, exist_ok=True)
        write_sample_video(self.media_root)

        self.models = stand_in_models()
        # The data root's state folder keeps the runs, as it keeps the storage policy.
        self.runs = Runs(os.path.join(data_root, "state"), self.media_root)
        self.generation = Generation(self.cond, self.models, self.runs, self.media_root)
        self.library = Library(self.media_root, self.models, self.runs)
        self.uploads = Uploads()
        self.styles = Styles(self.cond, self.uploads, self.style_root)
        self.assistant = Assistant(self.cond)
        self.privacy = {key: False for key in PRIVACY_KEYS}
        self.storage = StoragePolicy(policy_path, self.media_root)
        self.generation.start()
