"""A scriptable JSON endpoint for the polled feeds.

Every path answers its *standing* reply (set with ``stand``; 404 until then);
replies scripted with ``Mount.script`` go first, in order. The kit's request
log shows what each poll sent.
"""
from fakes.kit import FakeApp, reply


class FakePolled(FakeApp):
    def reset(self, **config):
        self.standing = {}

    def stand(self, path, answer):
        self.standing[path] = answer
        return True

    def handle(self, req):
        return self.standing.get(req.path) or reply(404, {"error": f"nothing at {req.path}"})
