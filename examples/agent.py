"""An agent: the model asks for a tool, the loop runs it and feeds the answer back, round after round.

`Planner` stands in for a hosted model (any provider class works the same way): on its first turn it asks for
the weather of two cities at once, then answers from the tool results. Runs offline:
`python3 examples/agent.py` after `make build`."""

import asyncio
import json
from typing import Any, Sequence

from ploven import ChatMessage, Model, ModelOptions, ToolDef, run_agent

WEATHER = {"Lisbon": "sunny, 21 °C", "Oslo": "snow, -3 °C"}


class Planner(Model):
    def __new__(cls, *args: object, **kwargs: object) -> "Planner":
        return super().__new__(cls)

    def __init__(self) -> None:
        super().__init__(model_id="planner")

    async def complete(self, messages: Sequence[ChatMessage], options: ModelOptions | None = None) -> Any:
        results = [str(m.content) for m in messages if m.role == "tool"]
        if not results:  # first turn: ask for both cities, run side by side by the loop
            calls = [{"id": f"call-{city}", "name": "weather", "arguments": {"city": city}} for city in WEATHER]
            return {"model": self.model_id, "content": None, "tool_calls": calls}
        return {"model": self.model_id, "content": "Pack for both: " + "; ".join(results)}


async def weather(arguments: dict[str, Any]) -> str:
    await asyncio.sleep(0.01)  # a real tool would call a service here
    city = arguments["city"]
    return json.dumps({city: WEATHER[city]}, ensure_ascii=False)


async def main() -> None:
    tool = ToolDef(name="weather", description="Current weather of a city",
                   parameters={"type": "object", "properties": {"city": {"type": "string"}}}, handler=weather)
    result = await run_agent(Planner(), [ChatMessage.user("What should I pack?")], tools=[tool],
                             tool_concurrency=2)
    print(result.response.content)
    print(f"{result.iterations} tool round, {len(result.messages)} messages in the conversation")


asyncio.run(main())
