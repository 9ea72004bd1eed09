"""The project's test sender: speaks the receiver's HTTP/RTSP control protocol
over real TCP sockets, with binary property lists, the way an AirPlay sender
does."""

from .client import ConnectionClosed, Response, RtspConnection

__all__ = ["ConnectionClosed", "Response", "RtspConnection"]
